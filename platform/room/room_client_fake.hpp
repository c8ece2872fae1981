// room_client_fake: a scripted room client for tests. It connects to
// nothing: each call does what the script says and is recorded, and the
// test plays the room's events and changes the encryption state at will.
//
//   auto client = std::make_shared<room_client::Scripted>();
//   client->script.connect_error = "Connection refused";   // or leave it
//   ... code under test calls client->connect(...) ...
//   client->room()->play(room_client::event::Reconnecting{});
//   client->room()->set_cryptor_enabled(false);
//
// Thread rules: every member may be used from any thread at once; set
// `script` before the code under test runs, and change it afterwards only
// through change_script().
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "room/room_client.hpp"

namespace kivo_assist::room_client {

struct Script {
  std::optional<std::string> connect_error;
  bool encryption_turns_on = true;           // what enabling encryption does
  std::optional<std::string> publish_error;
  Encryption publication_encryption = Encryption::Gcm;
  bool cryptor_made = true;                  // a cryptor for a published track
  bool cryptor_enabled = true;
  std::optional<std::string> close_error;
  std::string identity = "mac";
};

struct Connection {
  std::string url, token;
  RoomOptions options;
};

class ScriptedSource final : public VideoSource {
 public:
  ScriptedSource(std::uint32_t w, std::uint32_t h, bool screencast) : w_(w), h_(h), screencast_(screencast) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  bool screencast() const override { return screencast_; }
  void capture_frame(const VideoFrame& frame) override;

  struct Captured {
    std::int64_t timestamp_us;
    int rotation;
    std::uint32_t width, height;
    std::vector<std::uint8_t> y, uv;  // the planes, rows packed
  };
  std::vector<Captured> frames() const;

 private:
  std::uint32_t w_, h_;
  bool screencast_;
  mutable std::mutex mutex_;
  std::vector<Captured> frames_;
};

class ScriptedTrack final : public LocalVideoTrack {
 public:
  ScriptedTrack(std::string name, std::shared_ptr<VideoSource> source)
      : name_(std::move(name)), source_(std::move(source)) {}
  std::string name() const override { return name_; }
  std::shared_ptr<VideoSource> source() const { return source_; }

 private:
  std::string name_;
  std::shared_ptr<VideoSource> source_;
};

class ScriptedRoom final : public Room, public EncryptionManager, public LocalParticipant, public RoomEvents,
                           public std::enable_shared_from_this<ScriptedRoom> {
 public:
  explicit ScriptedRoom(Script script) : script_(std::move(script)) {}

  // Room
  std::shared_ptr<EncryptionManager> encryption() override { return shared_from_this(); }
  std::shared_ptr<LocalParticipant> local_participant() override { return shared_from_this(); }
  std::shared_ptr<RoomEvents> events() override { return shared_from_this(); }
  Result<void> close() override;
  // EncryptionManager
  void set_enabled(bool enabled) override;
  bool enabled() const override;
  std::vector<FrameCryptor> frame_cryptors() const override;
  // LocalParticipant
  std::string identity() const override { return script_.identity; }
  Result<Publication> publish_track(const std::shared_ptr<LocalVideoTrack>& track,
                                    const PublishOptions& options) override;
  Result<void> publish_data(const DataPacket& packet) override;
  std::vector<Publication> track_publications() const override;
  // RoomEvents
  std::optional<RoomEvent> next() override;

  // The test's side.
  void play(RoomEvent event);
  void end_events();
  void set_cryptor_enabled(bool enabled);
  void set_publications(std::vector<Publication> publications);
  std::vector<DataPacket> data() const;
  std::vector<std::pair<std::shared_ptr<ScriptedTrack>, PublishOptions>> published() const;
  int closes() const;
  // Waits up to `ms` until the events played so far have all been taken.
  bool drained(int ms) const;

 private:
  Script script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool enabled_ = false;
  std::vector<Publication> publications_;
  std::vector<FrameCryptor> cryptors_;
  std::vector<DataPacket> data_;
  std::vector<std::pair<std::shared_ptr<ScriptedTrack>, PublishOptions>> published_;
  std::deque<RoomEvent> events_;
  bool ended_ = false;
  bool waiting_ = false;  // a reader waits in next() with nothing queued
  int closes_ = 0;
  int track_count_ = 0;
};

class Scripted final : public Client {
 public:
  Script script;

  Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                        const RoomOptions& options) override;
  Result<std::shared_ptr<VideoSource>> new_video_source(std::uint32_t width, std::uint32_t height,
                                                        bool screencast) override;
  Result<std::shared_ptr<LocalVideoTrack>> new_video_track(const std::string& name,
                                                           const std::shared_ptr<VideoSource>& source) override;

  // Changes the script while the code under test may be connecting.
  void change_script(const std::function<void(Script&)>& change);

  std::vector<Connection> connections() const;
  std::vector<std::shared_ptr<ScriptedSource>> sources() const;
  // The room of the last successful connect.
  std::shared_ptr<ScriptedRoom> room() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::vector<std::shared_ptr<ScriptedSource>> sources_;
  std::shared_ptr<ScriptedRoom> room_;
};

}  // namespace kivo_assist::room_client
