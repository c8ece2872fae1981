// The room client over LiveKit's client core and its C interface.
//
// The core is one shared library exporting livekit_ffi_initialize,
// livekit_ffi_request, livekit_ffi_drop_handle and livekit_ffi_dispose.
// Requests and replies are protocol-buffer messages (livekit_ffi.proto holds
// the part we use). A request answers at once; a request that takes time
// answers with an id, and its outcome arrives later as an event with that id
// through the callback, on one of the core's own threads, possibly before
// the request call has returned. Room events arrive the same way, tagged
// with the room's handle, once the room has been told that it is ready for
// them. Every handle the core gives out is released with drop_handle.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <livekit_ffi.pb.h>

#include "room/room_client.hpp"

#ifndef KA_LIVEKIT_LIBRARY
// The build may define this as the core library's path; livekit() passes it unchanged to
// Core::load, which decides whether it can be used.
#define KA_LIVEKIT_LIBRARY ""
#endif

// The core is built as a Node add-on: it imports these N-API functions and
// is linked for immediate binding, so it loads only where they are defined.
// Its C interface never calls them; each answers napi_generic_failure.
#define KA_NAPI_STUB(name) \
  extern "C" int name() { return 9; }
// extern "C" gives each stub the plain, unmangled name the core imports, so the names can be
// matched when the core is loaded with immediate binding.
KA_NAPI_STUB(napi_add_env_cleanup_hook)
KA_NAPI_STUB(napi_call_function)
KA_NAPI_STUB(napi_call_threadsafe_function)
KA_NAPI_STUB(napi_coerce_to_string)
KA_NAPI_STUB(napi_create_arraybuffer)
KA_NAPI_STUB(napi_create_bigint_words)
KA_NAPI_STUB(napi_create_error)
KA_NAPI_STUB(napi_create_external_arraybuffer)
KA_NAPI_STUB(napi_create_function)
KA_NAPI_STUB(napi_create_object)
KA_NAPI_STUB(napi_create_promise)
KA_NAPI_STUB(napi_create_reference)
KA_NAPI_STUB(napi_create_string_utf8)
KA_NAPI_STUB(napi_create_threadsafe_function)
KA_NAPI_STUB(napi_create_typedarray)
KA_NAPI_STUB(napi_define_class)
KA_NAPI_STUB(napi_delete_reference)
KA_NAPI_STUB(napi_fatal_exception)
KA_NAPI_STUB(napi_get_and_clear_last_exception)
KA_NAPI_STUB(napi_get_cb_info)
KA_NAPI_STUB(napi_get_global)
KA_NAPI_STUB(napi_get_named_property)
KA_NAPI_STUB(napi_get_prototype)
KA_NAPI_STUB(napi_get_reference_value)
KA_NAPI_STUB(napi_get_typedarray_info)
KA_NAPI_STUB(napi_get_undefined)
KA_NAPI_STUB(napi_get_value_bigint_words)
KA_NAPI_STUB(napi_get_value_bool)
KA_NAPI_STUB(napi_get_value_string_utf8)
KA_NAPI_STUB(napi_get_value_uint32)
KA_NAPI_STUB(napi_is_error)
KA_NAPI_STUB(napi_is_exception_pending)
KA_NAPI_STUB(napi_reference_unref)
KA_NAPI_STUB(napi_reject_deferred)
KA_NAPI_STUB(napi_release_threadsafe_function)
KA_NAPI_STUB(napi_remove_env_cleanup_hook)
KA_NAPI_STUB(napi_resolve_deferred)
KA_NAPI_STUB(napi_set_named_property)
KA_NAPI_STUB(napi_strict_equals)
KA_NAPI_STUB(napi_throw)
KA_NAPI_STUB(napi_throw_error)
KA_NAPI_STUB(napi_typeof)
KA_NAPI_STUB(napi_unref_threadsafe_function)
KA_NAPI_STUB(napi_unwrap)
KA_NAPI_STUB(napi_wrap)
#undef KA_NAPI_STUB

namespace kivo_assist::room_client {

Nv12Buffer::Nv12Buffer(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), stride_y_(width), stride_uv_(2 * ((width + 1) / 2)) {
  // One block holds both planes, sized as y_size() + uv_size(). The buffer owns it and releases it
  // when the buffer is destroyed.
  bytes_.reset(new std::uint8_t[y_size() + uv_size()]);
}

namespace {

namespace pb = ::kivo_assist::lkffi;

using Callback = void (*)(const std::uint8_t*, std::size_t);
using InitializeFn = void (*)(Callback, bool, const char*, const char*);
using RequestFn = std::uint64_t (*)(const std::uint8_t*, std::size_t, const std::uint8_t**, std::size_t*);
using DropHandleFn = bool (*)(std::uint64_t);

// What the callback hands a room: its events as they come.
class EventQueue final : public RoomEvents {
 public:
  // For a local publication, the callback stores only the track sid, with a placeholder event.
  // next() replaces it with the full publication, looked up on the reader's thread rather than on
  // one of the core's threads.
  struct Item {
    RoomEvent event;
    std::optional<std::string> published_sid;  // resolved when taken
  };

  void push(Item item) {
    std::lock_guard lock(mutex_);
    // After end(), later pushes are discarded, so a room's queue stops growing once the room has
    // finished or been closed.
    if (ended_) return;
    items_.push_back(std::move(item));
    ready_.notify_all();
  }
  // Marks the queue finished and wakes every waiting reader. Items already queued are still handed
  // out.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ready_.notify_all();
  }
  // Turns a published track's id into its publication.
  void set_resolver(std::function<Publication(const std::string&)> resolve) { resolve_ = std::move(resolve); }

  std::optional<RoomEvent> next() override {
    std::unique_lock lock(mutex_);
    // Blocks until there is an item to take or the queue has been ended. The predicate also guards
    // against spurious wakeups.
    ready_.wait(lock, [&] { return !items_.empty() || ended_; });
    // An ended queue still returns what it holds first. Only a queue that is both ended and empty
    // yields nullopt, which tells the reader that no more events will come.
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    // The lock is released before resolving. The resolver takes the participant's own mutex, and
    // the callback thread can keep pushing meanwhile.
    lock.unlock();
    // Without a resolver, a local publication is returned as the placeholder Other event it was
    // queued with.
    if (item.published_sid && resolve_) return RoomEvent{event::LocalTrackPublished{resolve_(*item.published_sid)}};
    return std::move(item.event);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool ended_ = false;
  std::function<Publication(const std::string&)> resolve_;
};

// Any encryption type other than GCM or CUSTOM, including an unknown value, is reported as None.
Encryption encryption_of(int type) {
  switch (type) {
    case pb::GCM:
      return Encryption::Gcm;
    case pb::CUSTOM:
      return Encryption::Custom;
    default:
      return Encryption::None;
  }
}

Publication publication_of(const pb::TrackPublicationInfo& info) {
  return Publication{info.sid(), encryption_of(info.encryption_type())};
}

// The loaded core: one per process, never unloaded (its threads may call
// back at any time).
class Core {
 public:
  // The mutex and statics make loading once per process: a second call with the same path returns
  // the same Core, and a different path is refused. A failed load leaves nothing recorded, so a
  // later call can try again.
  static Result<Core*> load(const std::string& path) {
    static std::mutex mutex;
    static Core* loaded = nullptr;
    static std::string loaded_path;
    std::lock_guard lock(mutex);
    if (loaded) {
      if (path == loaded_path) return loaded;
      return fail("room library: another library is already loaded");
    }
    if (path.empty()) return fail("room library: no library configured");
    // RTLD_NOW makes any unresolved import fail here rather than at first use. RTLD_LOCAL keeps
    // the core's symbols out of the global namespace.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // dlerror can return null, so a generic reason is used in that case.
      const char* why = dlerror();
      return fail(std::string("room library: ") + (why ? why : "cannot be loaded"));
    }
    auto initialize = reinterpret_cast<InitializeFn>(dlsym(lib, "livekit_ffi_initialize"));
    auto request = reinterpret_cast<RequestFn>(dlsym(lib, "livekit_ffi_request"));
    auto drop = reinterpret_cast<DropHandleFn>(dlsym(lib, "livekit_ffi_drop_handle"));
    if (!initialize || !request || !drop) {
      // The library is closed only when its interface is incomplete. After success it stays open
      // for the life of the process.
      dlclose(lib);
      return fail("room library: " + path + " lacks the client interface");
    }
    // The Core is never deleted. Owned and every Lk object keep raw pointers to it and rely on it
    // outliving them.
    auto* core = new Core(request, drop);
    loaded = core;
    loaded_path = path;
    // The instance is published before initialize runs, so any callback the core makes from
    // initialize onward finds it.
    instance_.store(core, std::memory_order_release);
    // The core's log goes to standard error, filtered as its RUST_LOG
    // variable says, only when that is set; otherwise the core hands its
    // records to the callback, which drops them, and the role's standard
    // error carries only the role's own lines.
    initialize(&Core::on_event, std::getenv("RUST_LOG") == nullptr, "cpp", "0.1.0");
    // Once initialize has run, on_event may be called on the core's threads.
    return core;
  }

  // One request and its immediate reply.
  Result<pb::FfiResponse> request(const pb::FfiRequest& req) {
    std::string bytes;
    // A serialization failure is reported without calling the core.
    if (!req.SerializeToString(&bytes)) return fail("room library: a request could not be encoded");
    const std::uint8_t* reply = nullptr;
    std::size_t reply_len = 0;
    std::uint64_t handle =
        request_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &reply, &reply_len);
    // A zero handle means the core refused the request, so there is nothing to parse or release.
    if (handle == 0) return fail("room library: the request was refused");
    pb::FfiResponse response;
    // The reply bytes belong to the handle, so they are parsed before the handle is dropped.
    bool parsed = response.ParseFromArray(reply, static_cast<int>(reply_len));
    // The handle is released whether or not the reply parsed.
    drop_(handle);
    if (!parsed) return fail("room library: an unreadable reply");
    return response;
  }

  // Ids come from one counter under the core's mutex, so concurrent requests from different
  // threads never share an id.
  std::uint64_t next_async_id() {
    std::lock_guard lock(mutex_);
    return ++last_async_id_;
  }

  // Waits for the outcome of the request with this id.
  Result<pb::FfiEvent> wait(std::uint64_t async_id) {
    // Outcomes are stored by id in handle(). A wait that starts after its outcome has already
    // arrived returns at once.
    std::unique_lock lock(mutex_);
    // A panic wakes every waiter. From then on, any wait whose outcome is not already stored fails
    // with the panic's message.
    done_.wait(lock, [&] { return outcomes_.count(async_id) || panic_; });
    auto it = outcomes_.find(async_id);
    // An id missing here can only be reached through panic_, which the predicate guarantees is
    // set.
    if (it == outcomes_.end()) return fail("room library: " + *panic_);
    pb::FfiEvent event = std::move(it->second);
    outcomes_.erase(it);
    return event;
  }

  // Zero stands for "no handle", so it is skipped; Owned relies on this in its destructor.
  void drop(std::uint64_t handle) {
    if (handle != 0) drop_(handle);
  }

  // Registering a handle again replaces the earlier queue without ending it.
  void add_room(std::uint64_t handle, std::shared_ptr<EventQueue> queue) {
    std::lock_guard lock(mutex_);
    rooms_[handle] = std::move(queue);
  }
  // Unregistering is idempotent: a second call for the same handle finds nothing and returns.
  void remove_room(std::uint64_t handle) {
    std::shared_ptr<EventQueue> queue;
    {
      std::lock_guard lock(mutex_);
      auto it = rooms_.find(handle);
      if (it == rooms_.end()) return;
      queue = std::move(it->second);
      rooms_.erase(it);
    }
    // end() is called after the core's lock is released, so the core's mutex and the queue's mutex
    // are not held together here.
    queue->end();
  }

  // What a room does with its own events besides queuing them.
  using RoomHook = std::function<void(const pb::RoomEvent&)>;
  // A hook runs on the core's thread for every event of its room, whether or not a queue is
  // registered.
  void set_room_hook(std::uint64_t handle, RoomHook hook) {
    std::lock_guard lock(mutex_);
    hooks_[handle] = std::move(hook);
  }
  void remove_room_hook(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    hooks_.erase(handle);
  }

 private:
  // Private: the only way to get a Core is load(), which ensures there is one per process.
  Core(RequestFn request, DropHandleFn drop) : request_(request), drop_(drop) {}

  // Runs on the core's threads. An event that does not parse is dropped silently.
  static void on_event(const std::uint8_t* data, std::size_t len) {
    pb::FfiEvent event;
    if (!event.ParseFromArray(data, static_cast<int>(len))) return;
    // The null check covers a callback with no published instance. load() stores the instance
    // before initialize, so normally it is set.
    Core* core = instance();
    if (core) core->handle(std::move(event));
  }

  static Core* instance() {
    // Set once before the core is initialized; read on its threads.
    return instance_.load(std::memory_order_acquire);
  }

 public:
  // Atomic because it is written under load's mutex but read by the core's threads without that
  // lock.
  static inline std::atomic<Core*> instance_{nullptr};

 private:
  // Sorts incoming events: room events go to their room, and outcomes of our requests are filed by
  // async id for wait(). A panic is recorded once for all waiters.
  void handle(pb::FfiEvent event) {
    std::uint64_t id = 0;
    switch (event.message_case()) {
      case pb::FfiEvent::kRoomEvent:
        room_event(event.room_event());
        return;
      case pb::FfiEvent::kConnect:
        id = event.connect().async_id();
        break;
      case pb::FfiEvent::kDisconnect:
        id = event.disconnect().async_id();
        break;
      case pb::FfiEvent::kPublishTrack:
        id = event.publish_track().async_id();
        break;
      case pb::FfiEvent::kPublishData:
        id = event.publish_data().async_id();
        break;
      case pb::FfiEvent::kPanic: {
        std::lock_guard lock(mutex_);
        // An empty panic message is replaced so that failing waits always carry some text.
        panic_ = event.panic().message().empty() ? std::string("the library failed") : event.panic().message();
        done_.notify_all();
        return;
      }
      default:
        return;  // logs and what we never asked for
    }
    std::lock_guard lock(mutex_);
    // An outcome that nobody waits for stays in the map, since only wait() erases entries.
    outcomes_[id] = std::move(event);
    done_.notify_all();
  }

  void room_event(const pb::RoomEvent& e) {
    // A received packet's bytes live in a buffer the core lends us: copy
    // them and give the buffer back whatever happens next.
    std::optional<std::vector<std::uint8_t>> payload;
    // Only user packets carry a lent buffer. Every other room event passes through without a copy.
    if (e.message_case() == pb::RoomEvent::kDataPacketReceived &&
        e.data_packet_received().value_case() == pb::DataPacketReceived::kUser) {
      const auto& owned = e.data_packet_received().user().data();
      const auto* p = reinterpret_cast<const std::uint8_t*>(owned.data().data_ptr());
      // A null data pointer yields an empty payload instead of reading from address zero.
      payload.emplace(p, p + (p ? owned.data().data_len() : 0));
      // The lent buffer is returned here, before any lookup, so it is released even when the room
      // has no queue or hook.
      drop(owned.handle().id());
    }
    // The queue and hook are copied out under the lock and used after it is released. A room
    // removed concurrently still completes this event through the copies.
    std::shared_ptr<EventQueue> queue;
    RoomHook hook;
    {
      std::lock_guard lock(mutex_);
      auto it = rooms_.find(e.room_handle());
      if (it != rooms_.end()) queue = it->second;
      auto h = hooks_.find(e.room_handle());
      if (h != hooks_.end()) hook = h->second;
    }
    // The hook runs before the event is queued. The participant's list therefore already reflects
    // an unpublish or republish when a reader takes the matching event.
    if (hook) hook(e);
    if (!queue) return;
    using M = pb::RoomEvent;
    switch (e.message_case()) {
      case M::kLocalTrackPublished:
        // The sid rides alongside an Other placeholder. EventQueue::next turns it into
        // LocalTrackPublished.
        queue->push({event::Other{}, e.local_track_published().track_sid()});
        break;
      case M::kLocalTrackRepublished:
        queue->push({event::LocalTrackRepublished{publication_of(e.local_track_republished().info())}, {}});
        break;
      case M::kDataPacketReceived: {
        const auto& d = e.data_packet_received();
        // Packets other than user data surface as Other.
        if (d.value_case() != pb::DataPacketReceived::kUser) {
          queue->push({event::Other{}, {}});
          break;
        }
        // Here the packet is a user packet, the same condition that filled payload above, so
        // dereferencing it is sound.
        event::DataReceived received{std::move(*payload), std::nullopt, d.participant_identity()};
        // The topic is set only when the packet carries one; otherwise it stays nullopt.
        if (d.user().has_topic()) received.topic = d.user().topic();
        queue->push({std::move(received), {}});
        break;
      }
      case M::kReconnecting:
        queue->push({event::Reconnecting{}, {}});
        break;
      case M::kReconnected:
        queue->push({event::Reconnected{}, {}});
        break;
      case M::kDisconnected:
        queue->push({event::Disconnected{}, {}});
        break;
      case M::kEos:
        // End-of-stream pushes no event. It ends the queue, so next() returns nullopt once the
        // earlier events have been read.
        queue->end();
        break;
      default:
        // Every other room event is passed on as Other, so readers still see that something
        // happened.
        queue->push({event::Other{}, {}});
        break;
    }
  }

  RequestFn request_;
  DropHandleFn drop_;
  std::mutex mutex_;
  std::condition_variable done_;
  // Outcomes of async requests, keyed by async id, until wait() takes them.
  std::map<std::uint64_t, pb::FfiEvent> outcomes_;
  // Queues of live rooms, keyed by room handle. Entries leave through remove_room.
  std::map<std::uint64_t, std::shared_ptr<EventQueue>> rooms_;
  // Per-room hooks, keyed by room handle. They are removed only by remove_room_hook.
  std::map<std::uint64_t, RoomHook> hooks_;
  // Once set, this stays set for the life of the core.
  std::optional<std::string> panic_;
  // The first id handed out is 2^30 + 1 = 1073741825.
  std::uint64_t last_async_id_ = 1u << 30;
};

// A handle the core gave out, released when the last copy goes.
class Owned {
 public:
  // Takes over one handle. The core pointer must outlive this object, which holds because the Core
  // is never deleted.
  Owned(Core* core, std::uint64_t id) : core_(core), id_(id) {}
  // drop() ignores zero, so an Owned holding no handle does nothing on destruction.
  ~Owned() { core_->drop(id_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  Core* core_;
  std::uint64_t id_;
};

// Wraps a core video source. The handle is released when the last shared_ptr to the source goes.
class LkVideoSource final : public VideoSource {
 public:
  LkVideoSource(Core* core, std::uint64_t handle, std::uint32_t width, std::uint32_t height, bool screencast)
      : core_(core), handle_(core, handle), width_(width), height_(height), screencast_(screencast) {}
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  bool screencast() const override { return screencast_; }
  std::uint64_t handle() const { return handle_.id(); }

  void capture_frame(const VideoFrame& frame) override {
    // A frame without a buffer is skipped without a request.
    if (!frame.buffer) return;
    const Nv12Buffer& b = *frame.buffer;
    pb::FfiRequest req;
    auto* capture = req.mutable_capture_video_frame();
    capture->set_source_handle(handle_.id());
    capture->set_timestamp_us(frame.timestamp_us);
    // Any rotation other than 90, 180 or 270 is sent as 0; for example, 45 becomes
    // VIDEO_ROTATION_0.
    capture->set_rotation(frame.rotation == 90    ? pb::VIDEO_ROTATION_90
                          : frame.rotation == 180 ? pb::VIDEO_ROTATION_180
                          : frame.rotation == 270 ? pb::VIDEO_ROTATION_270
                                                  : pb::VIDEO_ROTATION_0);
    auto* info = capture->mutable_buffer();
    info->set_type(pb::NV12);
    info->set_width(b.width());
    info->set_height(b.height());
    // The core receives plane addresses as integers, not a copy of the bytes, so the buffer must
    // stay valid until request() returns.
    info->set_data_ptr(reinterpret_cast<std::uint64_t>(b.data_y()));
    auto* y = info->add_components();
    y->set_data_ptr(reinterpret_cast<std::uint64_t>(b.data_y()));
    y->set_stride(b.stride_y());
    // Plane sizes are narrowed to 32 bits, as the protocol field requires.
    y->set_size(static_cast<std::uint32_t>(b.y_size()));
    auto* uv = info->add_components();
    uv->set_data_ptr(reinterpret_cast<std::uint64_t>(b.data_uv()));
    uv->set_stride(b.stride_uv());
    uv->set_size(static_cast<std::uint32_t>(b.uv_size()));
    (void)core_->request(req);  // the core copies the pixels before it answers
  }

 private:
  Core* core_;
  Owned handle_;
  std::uint32_t width_, height_;
  bool screencast_;
};

// The track keeps its source alive as long as the track exists.
class LkVideoTrack final : public LocalVideoTrack {
 public:
  LkVideoTrack(Core* core, std::uint64_t handle, std::string name, std::shared_ptr<VideoSource> source)
      : handle_(core, handle), name_(std::move(name)), source_(std::move(source)) {}
  std::string name() const override { return name_; }
  std::uint64_t handle() const { return handle_.id(); }

 private:
  Owned handle_;
  std::string name_;
  std::shared_ptr<VideoSource> source_;
};

// room_ is the room's handle, borrowed from LkRoom, which is the one that drops it.
class LkEncryption final : public EncryptionManager {
 public:
  LkEncryption(Core* core, std::uint64_t room, bool enabled) : core_(core), room_(room), enabled_(enabled) {}

  void set_enabled(bool enabled) override {
    pb::FfiRequest req;
    req.mutable_e2ee()->set_room_handle(room_);
    req.mutable_e2ee()->mutable_manager_set_enabled()->set_enabled(enabled);
    auto reply = core_->request(req);
    // The core has no getter: what it accepted is what we know.
    if (reply.ok() && reply->has_e2ee() && reply->e2ee().has_manager_set_enabled()) enabled_.store(enabled);
  }
  // Returns the last state the core accepted, or the state the room was connected with.
  bool enabled() const override { return enabled_.load(); }

  // Each call asks the core afresh. A failed request yields the same empty list as having no
  // cryptors.
  std::vector<FrameCryptor> frame_cryptors() const override {
    pb::FfiRequest req;
    req.mutable_e2ee()->set_room_handle(room_);
    req.mutable_e2ee()->mutable_manager_get_frame_cryptors();
    auto reply = core_->request(req);
    std::vector<FrameCryptor> out;
    if (!reply.ok() || !reply->has_e2ee() || !reply->e2ee().has_manager_get_frame_cryptors()) return out;
    for (const auto& c : reply->e2ee().manager_get_frame_cryptors().frame_cryptors())
      out.push_back(FrameCryptor{c.participant_identity(), c.track_sid(), c.key_index(), c.enabled()});
    return out;
  }

 private:
  Core* core_;
  std::uint64_t room_;
  // Atomic so that set_enabled and enabled may run on different threads without a lock.
  std::atomic<bool> enabled_;
};

class LkParticipant final : public LocalParticipant {
 public:
  LkParticipant(Core* core, std::uint64_t handle, std::string identity)
      : core_(core), handle_(core, handle), identity_(std::move(identity)) {}

  std::string identity() const override { return identity_; }

  Result<Publication> publish_track(const std::shared_ptr<LocalVideoTrack>& track,
                                    const PublishOptions& options) override {
    // Only tracks made by LkClient carry a core handle. Any other LocalVideoTrack is refused.
    auto* lk = dynamic_cast<LkVideoTrack*>(track.get());
    if (!lk) return fail("room library: not a track of this library");
    pb::FfiRequest req;
    auto* publish = req.mutable_publish_track();
    publish->set_local_participant_handle(handle_.id());
    publish->set_track_handle(lk->handle());
    std::uint64_t id = core_->next_async_id();
    publish->set_request_async_id(id);
    auto* o = publish->mutable_options();
    if (options.video_encoding) {
      o->mutable_video_encoding()->set_max_bitrate(options.video_encoding->max_bitrate);
      o->mutable_video_encoding()->set_max_framerate(options.video_encoding->max_framerate);
    }
    // Codec and source are cast by numeric value into the protocol's enums.
    if (options.video_codec) o->set_video_codec(static_cast<pb::VideoCodec>(*options.video_codec));
    if (options.source) o->set_source(static_cast<pb::TrackSource>(*options.source));
    KA_TRY_ASSIGN(auto reply, core_->request(req));
    if (!reply.has_publish_track()) return fail("room library: no reply to publishing");
    // The wait uses the async id from the core's reply, which the outcome event will carry.
    KA_TRY_ASSIGN(auto done, core_->wait(reply.publish_track().async_id()));
    const auto& cb = done.publish_track();
    if (cb.message_case() == pb::PublishTrackCallback::kError) return fail(cb.error());
    if (!cb.has_publication()) return fail("room library: publishing gave no publication");
    Publication pub = publication_of(cb.publication().info());
    std::lock_guard lock(mutex_);
    // The publication's handle is kept in held_ and released when the participant is destroyed.
    // The copy in publications_ is what track_publications() and find() return.
    held_.push_back(std::make_shared<Owned>(core_, cb.publication().handle().id()));
    publications_.push_back(pub);
    return pub;
  }

  Result<void> publish_data(const DataPacket& packet) override {
    pb::FfiRequest req;
    auto* publish = req.mutable_publish_data();
    publish->set_local_participant_handle(handle_.id());
    // The core gets the payload's address, not a copy. The packet stays alive because this method
    // waits for the outcome before returning.
    publish->set_data_ptr(reinterpret_cast<std::uint64_t>(packet.payload.data()));
    publish->set_data_len(packet.payload.size());
    publish->set_reliable(packet.reliable);
    if (packet.topic) publish->set_topic(*packet.topic);
    for (const auto& d : packet.destinations) publish->add_destination_identities(d);
    std::uint64_t id = core_->next_async_id();
    publish->set_request_async_id(id);
    KA_TRY_ASSIGN(auto reply, core_->request(req));
    if (!reply.has_publish_data()) return fail("room library: no reply to publishing data");
    KA_TRY_ASSIGN(auto done, core_->wait(reply.publish_data().async_id()));
    // Only an explicit error fails. An outcome without one counts as sent.
    if (done.publish_data().has_error()) return fail(done.publish_data().error());
    return ok();
  }

  // Returns a copy taken under the lock, so callers can iterate while events keep changing the
  // list.
  std::vector<Publication> track_publications() const override {
    std::lock_guard lock(mutex_);
    return publications_;
  }

  // A sid that is not in the list yields a publication with that sid and no encryption.
  Publication find(const std::string& sid) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : publications_)
      if (p.track_id == sid) return p;
    return Publication{sid, Encryption::None};
  }

  // Keeps the participant's list of publications as the room reports it.
  void track(const pb::RoomEvent& e) {
    std::lock_guard lock(mutex_);
    if (e.has_local_track_unpublished()) {
      // An unpublish removes every entry with the reported sid.
      std::erase_if(publications_,
                    [&](const Publication& p) { return p.track_id == e.local_track_unpublished().publication_sid(); });
    } else if (e.has_local_track_republished()) {
      const auto& r = e.local_track_republished();
      // A republish replaces the entry under the previous sid with the new publication info and
      // keeps the new handle alive alongside the old ones.
      std::erase_if(publications_, [&](const Publication& p) { return p.track_id == r.previous_sid(); });
      publications_.push_back(publication_of(r.info()));
      held_.push_back(std::make_shared<Owned>(core_, r.publication_handle()));
    }
  }

 private:
  Core* core_;
  Owned handle_;
  std::string identity_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Publication> publications_;
  std::vector<std::shared_ptr<Owned>> held_;
};

// Owns the room handle directly rather than through Owned, and drops it in its destructor.
class LkRoom final : public Room {
 public:
  LkRoom(Core* core, std::uint64_t handle, std::shared_ptr<LkParticipant> participant,
         std::shared_ptr<LkEncryption> encryption, std::shared_ptr<EventQueue> events)
      : core_(core),
        handle_(handle),
        participant_(std::move(participant)),
        encryption_(std::move(encryption)),
        events_(std::move(events)) {}

  ~LkRoom() override {
    // The hook and queue are unregistered before the handle is dropped, so events still arriving
    // for it find neither.
    core_->remove_room_hook(handle_);
    core_->remove_room(handle_);
    core_->drop(handle_);
  }

  std::shared_ptr<EncryptionManager> encryption() override { return encryption_; }
  std::shared_ptr<LocalParticipant> local_participant() override { return participant_; }
  std::shared_ptr<RoomEvents> events() override { return events_; }

  // Asks the core to disconnect, waits for the outcome when the core gives an async id, then ends
  // the event queue in every case.
  Result<void> close() override {
    pb::FfiRequest req;
    req.mutable_disconnect()->set_room_handle(handle_);
    std::uint64_t id = core_->next_async_id();
    req.mutable_disconnect()->set_request_async_id(id);
    auto reply = core_->request(req);
    Result<void> outcome;
    if (!reply.ok()) {
      outcome = reply.take_error();
    } else if (reply->has_disconnect()) {
      auto done = core_->wait(reply->disconnect().async_id());
      if (!done.ok()) outcome = done.take_error();
    }
    // The queue is ended whatever the outcome, so readers drain the remaining events and then get
    // nullopt.
    core_->remove_room(handle_);
    return outcome;
  }

 private:
  Core* core_;
  std::uint64_t handle_;
  std::shared_ptr<LkParticipant> participant_;
  std::shared_ptr<LkEncryption> encryption_;
  std::shared_ptr<EventQueue> events_;
};

class LkClient final : public Client {
 public:
  explicit LkClient(Core* core) : core_(core) {}

  // Blocks until the core reports the connection. A failure at any step returns before any room,
  // queue or hook is created.
  Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                        const RoomOptions& options) override {
    pb::FfiRequest req;
    auto* c = req.mutable_connect();
    c->set_url(url);
    c->set_token(token);
    std::uint64_t id = core_->next_async_id();
    c->set_request_async_id(id);
    auto* o = c->mutable_options();
    o->set_auto_subscribe(options.auto_subscribe);
    // E2EE options are sent only when the caller supplied them.
    if (options.e2ee) {
      // The video's end-to-end encryption (the room's "e2ee" options, which
      // leave the data channel to the peers' own sealing).
      auto* e = o->mutable_e2ee();
      e->set_encryption_type(options.e2ee->type == Encryption::Gcm      ? pb::GCM
                             : options.e2ee->type == Encryption::Custom ? pb::CUSTOM
                                                                        : pb::NONE);
      auto* k = e->mutable_key_provider_options();
      const auto& kp = options.e2ee->key_provider;
      k->set_shared_key(options.e2ee->shared_key);
      k->set_ratchet_window_size(kp.ratchet_window_size);
      k->set_ratchet_salt(kp.ratchet_salt);
      k->set_failure_tolerance(kp.failure_tolerance);
      k->set_key_ring_size(kp.key_ring_size);
      // Any derivation other than Hkdf is sent as PBKDF2.
      k->set_key_derivation_function(kp.key_derivation == KeyDerivation::Hkdf ? pb::HKDF : pb::PBKDF2);
    }
    KA_TRY_ASSIGN(auto reply, core_->request(req));
    if (!reply.has_connect()) return fail("room library: no reply to connecting");
    KA_TRY_ASSIGN(auto done, core_->wait(reply.connect().async_id()));
    const auto& cb = done.connect();
    if (cb.message_case() == pb::ConnectCallback::kError) return fail(cb.error());
    if (!cb.has_result()) return fail("room library: connecting gave no room");
    // This handle is handed to LkRoom, which drops it when the room is destroyed.
    std::uint64_t room = cb.result().room().handle().id();
    const auto& lp = cb.result().local_participant();
    auto participant = std::make_shared<LkParticipant>(core_, lp.handle().id(), lp.info().identity());
    // Options given with type None still start with encryption reported off.
    bool e2ee_on = options.e2ee && options.e2ee->type != Encryption::None;
    auto encryption = std::make_shared<LkEncryption>(core_, room, e2ee_on);
    auto events = std::make_shared<EventQueue>();
    // Weak captures stop the queue and the core's hook table from keeping the participant alive.
    // Once it is gone, lookups fall back to an unencrypted publication and the hook does nothing.
    std::weak_ptr<LkParticipant> weak = participant;
    events->set_resolver([weak](const std::string& sid) {
      auto p = weak.lock();
      return p ? p->find(sid) : Publication{sid, Encryption::None};
    });
    core_->set_room_hook(room, [weak](const pb::RoomEvent& e) {
      if (auto p = weak.lock()) p->track(e);
    });
    // The hook and queue are registered before the core is told the room is ready, so no early
    // event finds the room unknown.
    core_->add_room(room, events);
    auto out = std::make_shared<LkRoom>(core_, room, participant, encryption, events);
    // Until told, the room holds its events back (and closes after a while).
    pb::FfiRequest ready;
    ready.mutable_ready_for_room_event()->set_room_handle(room);
    (void)core_->request(ready);
    return std::shared_ptr<Room>(std::move(out));
  }

  Result<std::shared_ptr<VideoSource>> new_video_source(std::uint32_t width, std::uint32_t height,
                                                        bool screencast) override {
    pb::FfiRequest req;
    auto* n = req.mutable_new_video_source();
    // A native source is one whose frames this process supplies through capture_frame.
    n->set_type(pb::VIDEO_SOURCE_NATIVE);
    n->mutable_resolution()->set_width(width);
    n->mutable_resolution()->set_height(height);
    n->set_is_screencast(screencast);
    KA_TRY_ASSIGN(auto reply, core_->request(req));
    if (!reply.has_new_video_source()) return fail("room library: no video source");
    return std::shared_ptr<VideoSource>(std::make_shared<LkVideoSource>(
        core_, reply.new_video_source().source().handle().id(), width, height, screencast));
  }

  Result<std::shared_ptr<LocalVideoTrack>> new_video_track(const std::string& name,
                                                           const std::shared_ptr<VideoSource>& source) override {
    // Only sources created by new_video_source carry a core handle.
    auto* lk = dynamic_cast<LkVideoSource*>(source.get());
    if (!lk) return fail("room library: not a source of this library");
    pb::FfiRequest req;
    req.mutable_create_video_track()->set_name(name);
    req.mutable_create_video_track()->set_source_handle(lk->handle());
    KA_TRY_ASSIGN(auto reply, core_->request(req));
    if (!reply.has_create_video_track()) return fail("room library: no video track");
    return std::shared_ptr<LocalVideoTrack>(
        std::make_shared<LkVideoTrack>(core_, reply.create_video_track().track().handle().id(), name, source));
  }

 private:
  Core* core_;
};

}  // namespace

Result<std::shared_ptr<Client>> livekit_at(const std::string& library_path) {
  // Loading failures, such as a missing library, a missing interface or a different path already
  // loaded, are returned unchanged.
  KA_TRY_ASSIGN(Core * core, Core::load(library_path));
  return std::shared_ptr<Client>(std::make_shared<LkClient>(core));
}

// Uses the library path fixed at build time.
Result<std::shared_ptr<Client>> livekit() { return livekit_at(KA_LIVEKIT_LIBRARY); }

}  // namespace kivo_assist::room_client
