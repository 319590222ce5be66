// The X11 back end of screen capture and display listing: RandR monitors, MIT-SHM image
// reads straight into pooled frames, XDamage for change and XFixes for the pointer.

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/capture/capture.h"
#include "app/host/capture/displays.h"
#include "app/host/capture/pointer.h"
#include "app/host/capture/x11.h"
#include "base/log.h"

namespace tessary::app::host {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* p) {
  return Reply<T>(p, &std::free);
}

// One connection, shared by the capture thread and the pixel buffers attached to it, so that a
// frame a pipeline still holds can detach its segment after the capture has gone.
class XConnection {
 public:
  XConnection(xcb_connection_t* c, std::string display) : c_(c), display_(std::move(display)) {}
  ~XConnection() { xcb_disconnect(c_); }
  xcb_connection_t* get() const { return c_; }
  const std::string& display() const { return display_; }  // DISPLAY when it was made

 private:
  xcb_connection_t* c_;
  std::string display_;
};

std::string display_name() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

Result<std::shared_ptr<XConnection>> connect_display() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (int e = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    const char* d = std::getenv("DISPLAY");
    return failf("can't connect to the X display {} (error {})", d ? d : "(DISPLAY unset)", e);
  }
  return std::make_shared<XConnection>(c, display_name());
}

xcb_screen_t* first_screen(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data; }

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  auto r = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

}  // namespace

std::vector<Monitor> x11_monitors(xcb_connection_t* c) {
  xcb_screen_t* s = first_screen(c);
  const std::int64_t rw = s->width_in_pixels, rh = s->height_in_pixels;
  std::vector<Monitor> out;
  bool any_primary = false;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    auto v = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (v && (v->major_version > 1 || v->minor_version >= 5)) {
      auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, s->root, 1), nullptr));
      if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
          const auto& m = *it.data;
          // The server's word for the layout is outside data: keep only what lies on the root.
          std::int64_t x0 = std::max<std::int64_t>(m.x, 0), y0 = std::max<std::int64_t>(m.y, 0);
          std::int64_t x1 = std::min<std::int64_t>(std::int64_t{m.x} + m.width, rw);
          std::int64_t y1 = std::min<std::int64_t>(std::int64_t{m.y} + m.height, rh);
          if (x1 <= x0 || y1 <= y0) continue;
          Monitor mon{atom_name(c, m.name), static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                      static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0), bool(m.primary)};
          any_primary = any_primary || m.primary;
          out.push_back(std::move(mon));
        }
      }
    }
  }
  if (out.empty()) {
    out.push_back({"screen", 0, 0, static_cast<std::uint32_t>(rw), static_cast<std::uint32_t>(rh), true});
    return out;
  }
  // A server that marks no monitor primary hasn't answered the question.
  if (!any_primary) {
    for (auto& m : out) m.primary.reset();
  }
  return out;
}

Result<std::vector<proto::DisplayInfo>> list_displays() {
  auto conn = connect_display();
  if (!conn) return fail(std::move(conn.error()));
  return order_displays(x11_monitors((*conn)->get()));
}

namespace {

// A segment the X server writes into: a memfd (or a private System V segment) mapped here and
// attached on one connection.
class Segment {
 public:
  Segment(std::shared_ptr<XConnection> conn, xcb_shm_seg_t seg, std::uint8_t* map, std::size_t size, bool sysv)
      : conn_(std::move(conn)), seg_(seg), map_(map), size_(size), sysv_(sysv) {}
  ~Segment() {
    xcb_shm_detach(conn_->get(), seg_);
    xcb_flush(conn_->get());
    if (sysv_) {
      shmdt(map_);
    } else {
      munmap(map_, size_);
    }
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  std::uint8_t* data() const { return map_; }
  std::size_t size() const { return size_; }
  bool sysv() const { return sysv_; }
  const std::shared_ptr<XConnection>& conn() const { return conn_; }
  xcb_shm_seg_t seg() const { return seg_; }

 private:
  std::shared_ptr<XConnection> conn_;
  xcb_shm_seg_t seg_;
  std::uint8_t* map_;
  std::size_t size_;
  bool sysv_;
};

// Segments a capture let go, kept with their connection for the next capture of the process.
// A fresh segment's pages are faulted in on its first read, by the server as it writes them
// and here as the encoder reads them: tens of milliseconds for a large screen on a busy
// machine, which a new session's first picture would wait for. Two at most, all on one
// connection; a connection is handed to one capture at a time, and only for the same display.
class SegmentPark {
 public:
  static SegmentPark& process() {
    // Never destroyed: capture threads end by themselves, possibly after the process's exit began.
    static SegmentPark* park = new SegmentPark;
    return *park;
  }

  void put(std::unique_ptr<Segment> s) {
    std::vector<std::unique_ptr<Segment>> dropped;  // detached once the lock is let go
    std::lock_guard lock(mutex_);
    if (!parked_.empty() && parked_.front()->conn() != s->conn()) dropped.swap(parked_);
    if (parked_.size() >= kParked) {
      dropped.push_back(std::move(parked_.front()));
      parked_.erase(parked_.begin());
    }
    parked_.push_back(std::move(s));
  }

  // The parked segments' connection, reserved for a capture of `display`, when it still works
  // and no other capture has it. Reserved here, under the lock: two captures that open at once
  // must never both read one connection's events.
  std::shared_ptr<XConnection> reserve_kept(const std::string& display) {
    std::vector<std::unique_ptr<Segment>> dropped;
    std::lock_guard lock(mutex_);
    if (parked_.empty()) return nullptr;
    const auto& c = parked_.front()->conn();
    if (xcb_connection_has_error(c->get())) {
      dropped = std::move(parked_);
      parked_.clear();
      return nullptr;
    }
    if (c->display() != display || std::find(busy_.begin(), busy_.end(), c.get()) != busy_.end()) return nullptr;
    busy_.push_back(c.get());
    return c;
  }

  // Reserves a connection just made, so that its segments, once parked, aren't handed to
  // another capture while this one still reads with it.
  void reserve(const XConnection* c) {
    std::lock_guard lock(mutex_);
    busy_.push_back(c);
  }

  std::unique_ptr<Segment> take(const XConnection* conn, std::size_t size, bool sysv) {
    std::lock_guard lock(mutex_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if ((*it)->conn().get() == conn && (*it)->size() == size && (*it)->sysv() == sysv) {
        auto s = std::move(*it);
        parked_.erase(it);
        return s;
      }
    }
    return nullptr;
  }

  void release(const XConnection* c) {
    std::lock_guard lock(mutex_);
    if (auto it = std::find(busy_.begin(), busy_.end(), c); it != busy_.end()) busy_.erase(it);
  }

 private:
  static constexpr std::size_t kParked = 2;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Segment>> parked_;
  std::vector<const XConnection*> busy_;  // connections a capture reads with
};

// A connection reserved for one capture, from its opening to its end.
class ReservedConnection {
 public:
  explicit ReservedConnection(std::shared_ptr<XConnection> c) : c_(std::move(c)) {}
  ReservedConnection(ReservedConnection&& o) noexcept : c_(std::move(o.c_)) {}
  ReservedConnection& operator=(ReservedConnection&&) = delete;
  ~ReservedConnection() {
    if (c_) SegmentPark::process().release(c_.get());
  }
  const std::shared_ptr<XConnection>& get() const { return c_; }

 private:
  std::shared_ptr<XConnection> c_;
};

// A frame's pixels in a segment, which goes to the park when the frame lets it go.
class ShmPixels final : public PixelBuffer {
 public:
  explicit ShmPixels(std::unique_ptr<Segment> s) : s_(std::move(s)) {}
  ~ShmPixels() override { SegmentPark::process().put(std::move(s_)); }
  std::uint8_t* data() override { return s_->data(); }
  std::size_t size() const override { return s_->size(); }
  const XConnection* owner() const { return s_->conn().get(); }
  xcb_shm_seg_t seg() const { return s_->seg(); }

 private:
  std::unique_ptr<Segment> s_;
};

// The connection a new capture reads with: the kept one when it is free, else a new one.
Result<ReservedConnection> reserve_connection() {
  if (auto kept = SegmentPark::process().reserve_kept(display_name())) return ReservedConnection(std::move(kept));
  auto made = connect_display();
  if (!made) return fail(std::move(made.error()));
  SegmentPark::process().reserve(made->get());
  return ReservedConnection(std::move(*made));
}

enum class ShmMode { None, SysV, Fd };

struct Rect {
  std::int32_t x, y;
  std::uint32_t w, h;
  bool operator==(const Rect&) const = default;
};

class X11Screen final : public ScreenSource {
 public:
  X11Screen(ReservedConnection conn, std::uint8_t index, Rect rect, ShmMode shm, bool damage,
            std::uint8_t damage_event, std::uint8_t xfixes_event)
      : reserved_(std::move(conn)), conn_(reserved_.get()), index_(index), rect_(rect), shm_(shm), have_damage_(damage),
        damage_event_(damage_event), xfixes_event_(xfixes_event) {
    c_ = conn_->get();
    root_ = first_screen(c_)->root;
    if (have_damage_) {
      damage_ = xcb_generate_id(c_);
      xcb_damage_create(c_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      region_ = xcb_generate_id(c_);
      xcb_xfixes_create_region(c_, region_, 0, nullptr);
    }
    xcb_xfixes_select_cursor_input(c_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    xcb_flush(c_);
    listed_ = Clock::now();
  }
  ~X11Screen() override {
    if (have_damage_) {
      xcb_damage_destroy(c_, damage_);
      xcb_xfixes_destroy_region(c_, region_);
    }
    xcb_xfixes_select_cursor_input(c_, root_, 0);
    xcb_flush(c_);
  }

// GCC 12 takes the disengaged cursor shape of `pass` for uninitialised when the pass is moved out.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  Result<CapturePass> next(std::chrono::milliseconds timeout, CapturedFrame& frame) override {
    CapturePass pass;
    if (auto s = check_layout(); !s) return fail(std::move(s.error()));
    bool damaged = first_, cursor = first_;
    if (!first_) {
      auto r = wait_events(timeout, damaged, cursor);
      if (!r) return fail(std::move(r.error()));
    }
    ChangedRows changed = ChangedRows::none();
    if (damaged && have_damage_ && !first_) damaged = take_damage(changed);
    if (!have_damage_) damaged = true;  // without change reports every pass reads the screen
    if (cursor) read_cursor(pass);
    if (damaged) {
      if (first_ && have_damage_) take_damage(changed);  // start clean: later drawing raises a new report
      auto r = read_image(frame);
      if (!r) return fail(std::move(r.error()));
      pass.image = true;
      pass.changed = first_ || !have_damage_ ? ChangedRows::all() : std::move(changed);
      if (first_) TLOG_CONNECT_STEP("host_first_image");
    }
    first_ = false;
    return pass;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

 private:
  // RandR reports no monitor changes: look again at most once a second.
  Status check_layout() {
    auto now = Clock::now();
    if (now - listed_ < std::chrono::seconds(1)) return {};
    listed_ = now;
    auto displays = order_displays(x11_monitors(c_));
    if (index_ >= displays.size()) return failf("display {} doesn't exist", index_);
    const auto& d = displays[index_];
    if (Rect{d.x, d.y, d.width, d.height} != rect_) return fail("the display's layout changed");
    return {};
  }

  Status wait_events(std::chrono::milliseconds timeout, bool& damaged, bool& cursor) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        std::uint8_t type = ev->response_type & 0x7f;
        // Only reports of this capture's own damage count: a connection that served an earlier
        // capture may still deliver one for that capture's damage.
        if (have_damage_ && type == damage_event_ + XCB_DAMAGE_NOTIFY &&
            reinterpret_cast<const xcb_damage_notify_event_t*>(ev)->damage == damage_) {
          damaged = true;
        }
        if (type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) cursor = true;
        std::free(ev);
      }
      if (int e = xcb_connection_has_error(c_)) return failf("the X connection failed (error {})", e);
      if (damaged || cursor) return {};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return fail(Error::os("poll", errno));
    }
  }

  // Takes the accumulated damage before the image is read, so drawing during the read raises a
  // new report and no change is lost. True when it meets this monitor; its rows (relative to the
  // monitor) go into `rows`. A region that can't be read counts as the whole monitor.
  bool take_damage(ChangedRows& rows) {
    xcb_damage_subtract(c_, damage_, XCB_NONE, region_);
    auto r = reply(xcb_xfixes_fetch_region_reply(c_, xcb_xfixes_fetch_region(c_, region_), nullptr));
    if (!r) {
      rows = ChangedRows::all();
      return true;
    }
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
    int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
    bool meets = false;
    for (int i = 0; i < n; ++i) {
      std::int64_t x0 = std::max<std::int64_t>(rects[i].x, rect_.x);
      std::int64_t y0 = std::max<std::int64_t>(rects[i].y, rect_.y);
      std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rects[i].x} + rects[i].width, std::int64_t{rect_.x} + rect_.w);
      std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rects[i].y} + rects[i].height, std::int64_t{rect_.y} + rect_.h);
      if (x1 > x0 && y1 > y0) {
        meets = true;
        rows.add(static_cast<std::uint32_t>(y0 - rect_.y), static_cast<std::uint32_t>(y1 - rect_.y));
      }
    }
    return meets;
  }

  void read_cursor(CapturePass& pass) {
    auto r = reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
    if (!r) return;
    std::uint64_t w = r->width, h = r->height;
    std::span<const std::uint32_t> px(xcb_xfixes_get_cursor_image_cursor_image(r.get()),
                                      static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r.get())));
    if (is_blank_cursor(w, h, px)) {
      pass.cursor_state = 0;
      return;
    }
    pass.cursor_state = 1;
    pass.shape = convert_x_cursor(w, h, r->xhot, r->yhot, px);
  }

  Result<std::unique_ptr<PixelBuffer>> new_segment(std::size_t size) {
    if (auto parked = SegmentPark::process().take(conn_.get(), size, shm_ == ShmMode::SysV)) {
      return std::make_unique<ShmPixels>(std::move(parked));
    }
    if (shm_ == ShmMode::Fd) {
      int fd = memfd_create("tessary-frame", MFD_CLOEXEC);
      if (fd < 0) return fail(Error::os("memfd_create", errno));
      if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        close(fd);
        return fail(Error::os("ftruncate", e));
      }
      void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) {
        int e = errno;
        close(fd);
        return fail(Error::os("mmap", e));
      }
      xcb_shm_seg_t seg = xcb_generate_id(c_);
      // xcb hands the descriptor to the server and closes our copy.
      xcb_shm_attach_fd(c_, seg, fd, 0);
      return std::make_unique<ShmPixels>(
          std::make_unique<Segment>(conn_, seg, static_cast<std::uint8_t*>(map), size, false));
    }
    // Screen pixels never sit in a segment others may read: mode 0600, and the id is removed
    // as soon as the server has attached it.
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return fail(Error::os("shmget", errno));
    void* map = shmat(id, nullptr, 0);
    if (map == reinterpret_cast<void*>(-1)) {
      int e = errno;
      shmctl(id, IPC_RMID, nullptr);
      return fail(Error::os("shmat", e));
    }
    xcb_shm_seg_t seg = xcb_generate_id(c_);
    auto err = reply(xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, static_cast<std::uint32_t>(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      shmdt(map);
      return failf("ShmAttach (X error {})", err->error_code);
    }
    return std::make_unique<ShmPixels>(std::make_unique<Segment>(conn_, seg, static_cast<std::uint8_t*>(map), size, true));
  }

  Status read_image(CapturedFrame& frame) {
    const std::size_t size = std::size_t{rect_.w} * rect_.h * 4;
    frame.time = Clock::now();
    frame.width = rect_.w;
    frame.height = rect_.h;
    frame.gpu.reset();
    std::unique_ptr<PixelBuffer> buf = std::move(frame.spare);
    if (shm_ != ShmMode::None) {
      auto* seg = dynamic_cast<ShmPixels*>(buf.get());
      if (!seg || seg->owner() != conn_.get() || seg->size() != size) {
        auto made = new_segment(size);
        if (!made) return fail(std::move(made.error()));
        buf = std::move(*made);
        seg = static_cast<ShmPixels*>(buf.get());
      }
      auto r = reply(xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, root_, static_cast<std::int16_t>(rect_.x), static_cast<std::int16_t>(rect_.y),
                            static_cast<std::uint16_t>(rect_.w), static_cast<std::uint16_t>(rect_.h), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg->seg(), 0),
          nullptr));
      if (!r) return fail("ShmGetImage failed");
      frame.fill(std::move(buf));
      return {};
    }
    auto r = reply(xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(rect_.x),
                      static_cast<std::int16_t>(rect_.y), static_cast<std::uint16_t>(rect_.w),
                      static_cast<std::uint16_t>(rect_.h), ~0u),
        nullptr));
    if (!r) return fail("GetImage failed");
    if (static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < size) return fail("GetImage returned too little");
    auto* heap = dynamic_cast<HeapPixels*>(buf.get());
    if (!heap) {
      buf = std::make_unique<HeapPixels>(size);
      heap = static_cast<HeapPixels*>(buf.get());
    }
    heap->resize(size);
    std::memcpy(heap->data(), xcb_get_image_data(r.get()), size);
    frame.fill(std::move(buf));
    return {};
  }

  ReservedConnection reserved_;  // first: let go after everything else was undone on it
  std::shared_ptr<XConnection> conn_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint8_t index_;
  Rect rect_;
  ShmMode shm_;
  bool have_damage_;
  std::uint8_t damage_event_;
  std::uint8_t xfixes_event_;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  bool first_ = true;
  Clock::time_point listed_;
};

class X11Backend final : public CaptureBackend {
 public:
  explicit X11Backend(X11CaptureOptions options) : options_(options) {}
  Result<std::unique_ptr<ScreenSource>> open(std::uint8_t index) override {
    // Reserved from here on; every failure below lets it go for the next capture.
    auto conn = reserve_connection();
    if (!conn) return fail(std::move(conn.error()));
    xcb_connection_t* c = conn->get()->get();
    auto displays = order_displays(x11_monitors(c));
    if (index >= displays.size()) return failf("display {} doesn't exist", index);
    const auto& d = displays[index];

    // Only 32-bit TrueColor pixels in B, G, R, X order go into frames as they are.
    xcb_screen_t* s = first_screen(c);
    std::optional<std::string> bad;
    const xcb_visualtype_t* visual = nullptr;
    for (auto di = xcb_screen_allowed_depths_iterator(s); di.rem && !visual; xcb_depth_next(&di)) {
      for (auto vi = xcb_depth_visuals_iterator(di.data); vi.rem; xcb_visualtype_next(&vi)) {
        if (vi.data->visual_id == s->root_visual) {
          visual = vi.data;
          break;
        }
      }
    }
    int bpp = 0;
    for (auto fi = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); fi.rem; xcb_format_next(&fi)) {
      if (fi.data->depth == s->root_depth) bpp = fi.data->bits_per_pixel;
    }
    if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || bpp != 32 || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff ||
        xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      return failf("unsupported desktop pixel format: {}",
                   fmt::format("depth {}, {} bits per pixel, visual class {}", s->root_depth, bpp,
                               visual ? visual->_class : -1));
    }

    ShmMode shm = ShmMode::None;
    const xcb_query_extension_reply_t* shm_ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm_ext && shm_ext->present && options_.shm) {
      auto v = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      bool fd = v && (v->major_version > 1 || v->minor_version >= 2) && options_.fd_passing;
      if (v) shm = fd ? ShmMode::Fd : ShmMode::SysV;
    }
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!fixes || !fixes->present) return fail("the X server has no XFIXES extension");
    auto fv = reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (!fv || fv->major_version < 2) return fail("the X server's XFIXES is older than 2.0");
    bool damage = false;
    std::uint8_t damage_event = 0;
    const xcb_query_extension_reply_t* dmg = xcb_get_extension_data(c, &xcb_damage_id);
    if (dmg && dmg->present) {
      auto dv = reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      damage = dv != nullptr;
      damage_event = dmg->first_event;
    }
    return std::make_unique<X11Screen>(std::move(*conn), index, Rect{d.x, d.y, d.width, d.height}, shm, damage,
                                       damage_event, fixes->first_event);
  }

 private:
  X11CaptureOptions options_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_x11_capture_backend(X11CaptureOptions options) {
  return std::make_unique<X11Backend>(options);
}

std::shared_ptr<CaptureRegistry> CaptureRegistry::process() {
  static std::shared_ptr<CaptureRegistry> registry =
      std::make_shared<CaptureRegistry>([] { return make_x11_capture_backend(); });
  return registry;
}

}  // namespace tessary::app::host
