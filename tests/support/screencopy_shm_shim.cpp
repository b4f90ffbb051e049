// Test-only: preloaded into xdg-desktop-portal-wlr 0.7 alone, so that it casts a compositor
// that has no GPU. That backend insists on a DMA-BUF format from wlr-screencopy, which a
// compositor drawing in software never offers; after each shared-memory `buffer` event this
// also hands the backend's own `linux_dmabuf` handler the same format, and the stream is
// then negotiated as plain shared memory. Later backends dropped the check.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

extern "C" {

struct wl_proxy;

// zwlr_screencopy_frame_v1's events, in protocol order (version 3).
struct screencopy_frame_listener {
    void (*buffer)(void* data, struct wl_proxy* frame, std::uint32_t format, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride);
    void (*flags)(void* data, struct wl_proxy* frame, std::uint32_t flags);
    void (*ready)(void* data, struct wl_proxy* frame, std::uint32_t sec_hi, std::uint32_t sec_lo,
                  std::uint32_t nsec);
    void (*failed)(void* data, struct wl_proxy* frame);
    void (*damage)(void* data, struct wl_proxy* frame, std::uint32_t x, std::uint32_t y,
                   std::uint32_t width, std::uint32_t height);
    void (*linux_dmabuf)(void* data, struct wl_proxy* frame, std::uint32_t format,
                         std::uint32_t width, std::uint32_t height);
    void (*buffer_done)(void* data, struct wl_proxy* frame);
};

typedef int (*add_listener_fn)(struct wl_proxy*, void (**)(void), void*);
typedef const char* (*get_class_fn)(struct wl_proxy*);

// The backend registers one listener for every frame; it is kept here to forward to.
static const struct screencopy_frame_listener* original;
static struct screencopy_frame_listener wrapped;

// wl_shm's two formats that differ from their DRM fourcc codes.
static std::uint32_t drm_format_of(std::uint32_t shm_format) {
    if (shm_format == 0) {
        return 0x34325241;  // ARGB8888, "AR24"
    }
    if (shm_format == 1) {
        return 0x34325258;  // XRGB8888, "XR24"
    }
    return shm_format;
}

static void on_buffer(void* data, struct wl_proxy* frame, std::uint32_t format, std::uint32_t width,
                      std::uint32_t height, std::uint32_t stride) {
    original->buffer(data, frame, format, width, height, stride);
    if (original->linux_dmabuf) {
        original->linux_dmabuf(data, frame, drm_format_of(format), width, height);
    }
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    static add_listener_fn next;
    static get_class_fn get_class;
    if (!next) {
        next = reinterpret_cast<add_listener_fn>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
        get_class = reinterpret_cast<get_class_fn>(dlsym(RTLD_NEXT, "wl_proxy_get_class"));
    }
    if (get_class && std::strcmp(get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        const auto* listener =
            reinterpret_cast<const struct screencopy_frame_listener*>(implementation);
        if (listener != &wrapped) {
            if (original != listener) {
                original = listener;
                wrapped = *listener;
                wrapped.buffer = on_buffer;
            }
            implementation = reinterpret_cast<void (**)(void)>(&wrapped);
        }
    }
    return next(proxy, implementation, data);
}

}  // extern "C"
