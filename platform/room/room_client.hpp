// room_client: the media room's client library, narrowed to what the media
// role uses: connecting with end-to-end encryption under a shared key, the
// room's encryption manager, the local participant (publishing a video track
// and data packets), the room's events, native video sources and local
// video tracks.
//
// Two implementations: `livekit()` drives LiveKit's client core through its
// C interface (the library is loaded on first use from the path fixed at
// configure time), and `room_client_fake.hpp` is a scripted stand-in that
// tests use to drive every event and failure.
//
//   auto client = room_client::livekit();               // "room library: {}"
//   auto room = (*client)->connect(url, token, options); // the library's words
//   room->encryption()->set_enabled(true);
//   auto source = (*client)->new_video_source(1728, 1116, true);
//   auto track = (*client)->new_video_track("screen", *source);
//   auto pub = room->local_participant()->publish_track(*track, publish_options);
//   while (auto event = room->events()->next()) ...      // on any one thread
//
// Errors are the library's own description of what failed.
//
// Thread rules: every object may be used from any thread at once; `next()`
// blocks and belongs to one reader at a time. Handles are shared: letting
// the last copy go releases what the library holds for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace kivo_assist::room_client {

enum class Encryption { None, Gcm, Custom };
enum class KeyDerivation { Pbkdf2, Hkdf };
enum class VideoCodec { Vp8, H264, Av1, Vp9, H265 };
enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };

// The frame key provider's settings; the members start at the library's
// defaults.
struct KeyProviderOptions {
  int ratchet_window_size = 16;
  std::string ratchet_salt = "LKFrameEncryptionKey";
  int failure_tolerance = -1;
  int key_ring_size = 16;
  KeyDerivation key_derivation = KeyDerivation::Pbkdf2;
};

// End-to-end encryption of the room's media with one shared key.
struct E2eeOptions {
  Encryption type = Encryption::Gcm;
  KeyProviderOptions key_provider;
  std::string shared_key;  // the key material's bytes, used as they are
};

// The room's options; the members start at the library's defaults.
struct RoomOptions {
  bool auto_subscribe = true;
  std::optional<E2eeOptions> e2ee;
};

struct VideoEncoding {
  std::uint64_t max_bitrate = 0;
  double max_framerate = 0;
};

// How a track is published; unset members keep the library's defaults.
struct PublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<VideoCodec> video_codec;
  std::optional<TrackSource> source;
};

// A local track publication as the library reports it.
struct Publication {
  std::string track_id;
  Encryption encryption = Encryption::None;
  bool operator==(const Publication&) const = default;
};

// The frame cryptor of one participant's track.
struct FrameCryptor {
  std::string participant_identity;
  std::string track_id;
  int key_index = 0;
  bool enabled = false;
  bool operator==(const FrameCryptor&) const = default;
};

// A user data packet to send; no destinations means every participant.
struct DataPacket {
  std::vector<std::uint8_t> payload;
  std::optional<std::string> topic;
  bool reliable = true;
  std::vector<std::string> destinations;
};

// A picture in NV12: a Y plane then an interleaved UV plane of half the
// height (rounded up), each with its own stride, in one buffer whose bytes
// start unset.
class Nv12Buffer {
 public:
  Nv12Buffer(std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t stride_y() const { return stride_y_; }
  std::uint32_t stride_uv() const { return stride_uv_; }
  std::uint8_t* data_y() { return bytes_.get(); }
  std::uint8_t* data_uv() { return bytes_.get() + y_size(); }
  const std::uint8_t* data_y() const { return bytes_.get(); }
  const std::uint8_t* data_uv() const { return bytes_.get() + y_size(); }
  std::size_t y_size() const { return std::size_t{stride_y_} * height_; }
  std::size_t uv_size() const { return std::size_t{stride_uv_} * ((height_ + 1) / 2); }

 private:
  std::uint32_t width_, height_, stride_y_, stride_uv_;
  std::unique_ptr<std::uint8_t[]> bytes_;  // left unset: every byte is written before use
};

struct VideoFrame {
  int rotation = 0;  // degrees: 0, 90, 180 or 270
  std::int64_t timestamp_us = 0;
  const Nv12Buffer* buffer = nullptr;
};

// A native video source: frames handed to it go out on the tracks made
// from it.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual bool screencast() const = 0;
  // Hands a captured frame over; the source copies what it keeps.
  virtual void capture_frame(const VideoFrame& frame) = 0;
};

class LocalVideoTrack {
 public:
  virtual ~LocalVideoTrack() = default;
  virtual std::string name() const = 0;
};

namespace event {
// A local track was published.
struct LocalTrackPublished {
  Publication publication;
};
// The library published a local track again after restarting its
// connection.
struct LocalTrackRepublished {
  Publication publication;
};
struct DataReceived {
  std::vector<std::uint8_t> payload;
  std::optional<std::string> topic;
  std::string participant_identity;
};
struct Reconnecting {};
struct Reconnected {};
struct Disconnected {};
// Anything else the room reports.
struct Other {};
}  // namespace event

using RoomEvent = std::variant<event::LocalTrackPublished, event::LocalTrackRepublished, event::DataReceived,
                               event::Reconnecting, event::Reconnected, event::Disconnected, event::Other>;

class RoomEvents {
 public:
  virtual ~RoomEvents() = default;
  // The next event; none once the stream has ended (after the room closed).
  virtual std::optional<RoomEvent> next() = 0;
};

class EncryptionManager {
 public:
  virtual ~EncryptionManager() = default;
  virtual void set_enabled(bool enabled) = 0;
  virtual bool enabled() const = 0;
  virtual std::vector<FrameCryptor> frame_cryptors() const = 0;
};

class LocalParticipant {
 public:
  virtual ~LocalParticipant() = default;
  virtual std::string identity() const = 0;
  virtual Result<Publication> publish_track(const std::shared_ptr<LocalVideoTrack>& track,
                                            const PublishOptions& options) = 0;
  // Waits until the packet has been handed to the room (or refused).
  virtual Result<void> publish_data(const DataPacket& packet) = 0;
  virtual std::vector<Publication> track_publications() const = 0;
};

class Room {
 public:
  virtual ~Room() = default;
  virtual std::shared_ptr<EncryptionManager> encryption() = 0;
  virtual std::shared_ptr<LocalParticipant> local_participant() = 0;
  virtual std::shared_ptr<RoomEvents> events() = 0;
  // Leaves the room; waits until the library has closed it.
  virtual Result<void> close() = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                                const RoomOptions& options) = 0;
  virtual Result<std::shared_ptr<VideoSource>> new_video_source(std::uint32_t width, std::uint32_t height,
                                                                bool screencast) = 0;
  virtual Result<std::shared_ptr<LocalVideoTrack>> new_video_track(const std::string& name,
                                                                   const std::shared_ptr<VideoSource>& source) = 0;
};

// LiveKit's client core, loaded once per process from the configured path.
// Error: "room library: {}" when it cannot be loaded.
Result<std::shared_ptr<Client>> livekit();
// The same from another path (tests).
Result<std::shared_ptr<Client>> livekit_at(const std::string& library_path);

}  // namespace kivo_assist::room_client
