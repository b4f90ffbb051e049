#include "platform/rtc/libwebrtc/frame_image.h"

#include <api/video/i420_buffer.h>
#include <libyuv/convert_argb.h>

#include <QtEndian>

namespace talvoro::rtc::lw {

// libyuv's ARGB is one 32-bit word per pixel with blue in its lowest byte, as
// QImage::Format_RGB32 is in memory on a little-endian machine.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "packed RGB is laid out for little-endian");

QImage toImage(const webrtc::VideoFrame& frame) {
    ::rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    if (!i420) {
        return {};
    }
    // A camera on its side sends the rotation apart from the picture.
    if (frame.rotation() != webrtc::kVideoRotation_0) {
        i420 = webrtc::I420Buffer::Rotate(*i420, frame.rotation());
    }
    QImage image(i420->width(), i420->height(), QImage::Format_RGB32);
    if (image.isNull()) {
        return {};  // too large to allocate
    }
    libyuv::I420ToARGB(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
                       i420->DataV(), i420->StrideV(), image.bits(),
                       static_cast<int>(image.bytesPerLine()), image.width(), image.height());
    return image;
}

}  // namespace talvoro::rtc::lw
