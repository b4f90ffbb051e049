// A libwebrtc video frame as the image the window draws: upright, packed RGB.
#pragma once

#include <api/video/video_frame.h>

#include <QImage>

namespace talvoro::rtc::lw {

// The frame turned upright (as the sender's rotation says) and converted to
// QImage::Format_RGB32; a null image when its buffer cannot be read as I420.
// Called on the thread that delivers the frame, never on the UI thread.
QImage toImage(const webrtc::VideoFrame& frame);

}  // namespace talvoro::rtc::lw
