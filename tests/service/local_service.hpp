// The local service the service-link tests talk to: tests/service/server.js
// under Node on a free loopback port, with a certificate authority made for
// the run by make_certs.sh. The process trusts that authority the ordinary
// way, through SSL_CERT_FILE, before any client is built.
//
//   LocalService service;                       // starts it (and stops it when dropped)
//   service.command({{"op", "reply"}, {"status", 302}});
//   nlohmann::json calls = service.command({{"op", "requests"}})["requests"];
//
// Thread rules: one test thread drives it; a reader thread collects the
// service's lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kivo_assist::testing {

// Owns a child process, a pipe to its stdin, a reader thread on its stdout and a temporary
// directory; the destructor releases them in an order that lets the reader thread finish.
class LocalService {
 public:
  // Order matters: the certificates must exist and SSL_CERT_FILE must name them before the child
  // starts, and the first line the child prints must be a ready message carrying both ports, or
  // construction throws.
  explicit LocalService(int ping_interval_ms = 25'000, int ping_timeout_ms = 20'000) {
    // mkdtemp rewrites the XXXXXX in place, so dir_template then holds the created directory's
    // name.
    char dir_template[] = "/tmp/ka-service-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir_template;
    std::string certs = "sh " + std::string(KA_TESTS_DIR) + "/service/make_certs.sh " + dir_;
    if (std::system(certs.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");
    ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    start(ping_interval_ms, ping_timeout_ms);
    // The first line must come within twenty seconds; next_line throws if the child exits or stays
    // silent that long.
    nlohmann::json hello = next_line(std::chrono::seconds(20));
    if (!hello.value("ready", false)) throw std::runtime_error("the local service did not start");
    // A missing or non-numeric port makes the conversion to int throw.
    port_ = hello["port"];
    stray_port_ = hello["stray_port"];
  }

  ~LocalService() {
    // Closing the child's stdin first gives it end of input before SIGTERM arrives.
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The child has been reaped, so its stdout is closed, read returns zero and the reader thread
    // ends; the join therefore waits on a finished loop.
    if (reader_.joinable()) reader_.join();
    std::error_code ignored;
    // Removal errors go into an ignored error_code, so the destructor does not throw.
    std::filesystem::remove_all(dir_, ignored);
  }

  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  int port() const { return port_; }
  // A server whose certificate chains to an authority nobody trusts.
  int stray_port() const { return stray_port_; }
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  std::string ws_origin() const { return "wss://localhost:" + std::to_string(port_); }

  // Sends one command and waits for its answer.
  nlohmann::json command(nlohmann::json c) {
    // Each command gets a fresh id, and the service echoes it back as ack.
    c["id"] = ++next_id_;
    std::string line = c.dump() + "\n";
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("the local service is gone");
    }
    // Lines without this ack, such as stray output or late answers, are read and dropped until the
    // match arrives; each read has its own twenty-second limit.
    for (;;) {
      nlohmann::json answer = next_line(std::chrono::seconds(20));
      if (answer.value("ack", -1) == next_id_) return answer;
    }
  }

  nlohmann::json requests() { return command({{"op", "requests"}})["requests"]; }

 private:
  void start(int ping_interval_ms, int ping_timeout_ms) {
    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of any exec'd program, but dup2 clears the flag on
    // descriptors 0 and 1, so node still inherits its stdin and stdout.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string script = std::string(KA_TESTS_DIR) + "/service/server.js";
    std::string interval = std::to_string(ping_interval_ms), timeout = std::to_string(ping_timeout_ms);
    std::string node_path = std::string(KA_SOURCE_DIR) + "/node_modules";
    // The child only rewires its descriptors, sets NODE_PATH and execs node; _exit(127) ends it
    // without running the parent's destructors if node cannot be started.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("NODE_PATH", node_path.c_str(), 1);
      ::execlp("node", "node", script.c_str(), dir_.c_str(), interval.c_str(), timeout.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end to the child and the read end from it, so the reader
    // sees end of file once the child's stdout closes.
    to_child_ = in[1];
    int from_child = out[0];
    reader_ = std::thread([this, from_child] {
      std::string pending;
      char buf[65536];
      for (;;) {
        // read returns zero at end of file and a negative value on error, and either one ends the
        // loop.
        ssize_t n = ::read(from_child, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t at;
        // Bytes are buffered until a newline, so a line split across reads is queued whole; a
        // final fragment without a newline is never queued.
        while ((at = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, at));
          pending.erase(0, at + 1);
          ready_.notify_all();
        }
      }
      ::close(from_child);
      std::lock_guard lock(mutex_);
      // gone_ lets next_line stop waiting once no further lines can arrive.
      gone_ = true;
      ready_.notify_all();
    });
  }

  nlohmann::json next_line(std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; a timeout, or gone_ with an empty queue,
    // throws, while lines already queued are still served after the child exits.
    if (!ready_.wait_for(lock, wait, [&] { return !lines_.empty() || gone_; }) || lines_.empty()) {
      throw std::runtime_error("no answer from the local service");
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    // parse throws on a line that is not JSON.
    return nlohmann::json::parse(line);
  }

  std::string dir_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int port_ = 0;
  int stray_port_ = 0;
  int next_id_ = 0;
  std::thread reader_;
  // The test thread alone uses next_id_ and to_child_, while lines_ and gone_ are shared with the
  // reader thread under mutex_.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool gone_ = false;
};

}  // namespace kivo_assist::testing
