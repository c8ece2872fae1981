/*
 * Carries out the scripted client's calls in memory. A successful connect builds a ScriptedRoom
 * from a copy of the script, and that room serves as room, encryption manager, participant and
 * event stream at once. Each room guards its state with one mutex and a condition variable shared
 * by next(), play(), close() and drained(). Sources keep packed copies of each frame's planes for
 * tests to compare.
 */
#include "room/room_client_fake.hpp"

#include <chrono>

namespace kivo_assist::room_client {

void ScriptedSource::capture_frame(const VideoFrame& frame) {
  if (!frame.buffer) return;
  const Nv12Buffer& b = *frame.buffer;
  Captured c{frame.timestamp_us, frame.rotation, b.width(), b.height(), {}, {}};
  // Keeps only the first width bytes of each Y row and drops the stride's padding; for example, a
  // 5-wide row in an 8-byte stride keeps 5 bytes.
  for (std::uint32_t row = 0; row < b.height(); ++row)
    c.y.insert(c.y.end(), b.data_y() + std::size_t{row} * b.stride_y(),
               b.data_y() + std::size_t{row} * b.stride_y() + b.width());
  // Each UV row holds a U and a V byte for every two pixels, rounded up, so a width of 5 gives 2*3
  // = 6 bytes.
  const std::uint32_t uv_row = 2 * ((b.width() + 1) / 2);
  for (std::uint32_t row = 0; row < (b.height() + 1) / 2; ++row)
    c.uv.insert(c.uv.end(), b.data_uv() + std::size_t{row} * b.stride_uv(),
                b.data_uv() + std::size_t{row} * b.stride_uv() + uv_row);
  std::lock_guard lock(mutex_);
  frames_.push_back(std::move(c));
}

std::vector<ScriptedSource::Captured> ScriptedSource::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

Result<void> ScriptedRoom::close() {
  std::lock_guard lock(mutex_);
  ++closes_;
  // Closing also ends the event stream, so a reader blocked in next() wakes; the close is counted
  // even when the script makes it fail.
  ended_ = true;
  changed_.notify_all();
  if (script_.close_error) return fail(*script_.close_error);
  return ok();
}

void ScriptedRoom::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  // Encryption stays off when the script says enabling it fails.
  enabled_ = enabled && script_.encryption_turns_on;
}

bool ScriptedRoom::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::vector<FrameCryptor> ScriptedRoom::frame_cryptors() const {
  std::lock_guard lock(mutex_);
  return cryptors_;
}

Result<Publication> ScriptedRoom::publish_track(const std::shared_ptr<LocalVideoTrack>& track,
                                                const PublishOptions& options) {
  std::lock_guard lock(mutex_);
  if (script_.publish_error) return fail(*script_.publish_error);
  // Track ids count up per room (TR_1, TR_2, ...); a scripted publish error leaves the counter and
  // every list untouched.
  Publication p{"TR_" + std::to_string(++track_count_), script_.publication_encryption};
  publications_.push_back(p);
  if (script_.cryptor_made) cryptors_.push_back(FrameCryptor{script_.identity, p.track_id, 0, script_.cryptor_enabled});
  // For a track of any other class, dynamic_pointer_cast yields null.
  published_.emplace_back(std::dynamic_pointer_cast<ScriptedTrack>(track), options);
  return p;
}

Result<void> ScriptedRoom::publish_data(const DataPacket& packet) {
  std::lock_guard lock(mutex_);
  data_.push_back(packet);
  return ok();
}

std::vector<Publication> ScriptedRoom::track_publications() const {
  std::lock_guard lock(mutex_);
  return publications_;
}

std::optional<RoomEvent> ScriptedRoom::next() {
  std::unique_lock lock(mutex_);
  // waiting_ marks a reader parked on an empty queue, and the notify lets drained() see it.
  waiting_ = events_.empty() && !ended_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !events_.empty() || ended_; });
  waiting_ = false;
  // Events queued before the stream ended are still handed out; nothing comes back only once the
  // queue is empty.
  if (events_.empty()) return std::nullopt;
  RoomEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void ScriptedRoom::play(RoomEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

void ScriptedRoom::end_events() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void ScriptedRoom::set_cryptor_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  for (auto& c : cryptors_) c.enabled = enabled;
}

void ScriptedRoom::set_publications(std::vector<Publication> publications) {
  std::lock_guard lock(mutex_);
  publications_ = std::move(publications);
}

std::vector<DataPacket> ScriptedRoom::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::vector<std::pair<std::shared_ptr<ScriptedTrack>, PublishOptions>> ScriptedRoom::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

int ScriptedRoom::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

bool ScriptedRoom::drained(int ms) const {
  std::unique_lock lock(mutex_);
  // True only when the queue is empty and a reader is waiting again, which means the last played
  // event was taken and its handling returned to next().
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events_.empty() && waiting_; });
}

Result<std::shared_ptr<Room>> Scripted::connect(const std::string& url, const std::string& token,
                                                const RoomOptions& options) {
  std::lock_guard lock(mutex_);
  connections_.push_back(Connection{url, token, options});
  if (script.connect_error) return fail(*script.connect_error);
  // Each successful connect replaces the room that room() returns. The new room gets its own copy
  // of the script, so later change_script calls do not reach it.
  room_ = std::make_shared<ScriptedRoom>(script);
  return std::shared_ptr<Room>(room_);
}

Result<std::shared_ptr<VideoSource>> Scripted::new_video_source(std::uint32_t width, std::uint32_t height,
                                                                bool screencast) {
  auto source = std::make_shared<ScriptedSource>(width, height, screencast);
  std::lock_guard lock(mutex_);
  sources_.push_back(source);
  return std::shared_ptr<VideoSource>(source);
}

Result<std::shared_ptr<LocalVideoTrack>> Scripted::new_video_track(const std::string& name,
                                                                   const std::shared_ptr<VideoSource>& source) {
  return std::shared_ptr<LocalVideoTrack>(std::make_shared<ScriptedTrack>(name, source));
}

void Scripted::change_script(const std::function<void(Script&)>& change) {
  std::lock_guard lock(mutex_);
  change(script);
}

std::vector<Connection> Scripted::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::shared_ptr<ScriptedSource>> Scripted::sources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

std::shared_ptr<ScriptedRoom> Scripted::room() const {
  std::lock_guard lock(mutex_);
  return room_;
}

}  // namespace kivo_assist::room_client
