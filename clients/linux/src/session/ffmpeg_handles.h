// Owners for the FFmpeg objects the client holds. Each deleter takes the
// pointer by value and calls the matching free function, which for the
// "free(&p)" style functions needs a local to point at.
#pragma once

#include <memory>

#include "session/decoded_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace kestrolan::desktop::session::ffmpeg {

template <auto F>
struct Deleter {
    void operator()(auto* p) const { F(p); }
};

inline void free_codec_context(AVCodecContext* p) { avcodec_free_context(&p); }
inline void free_frame(AVFrame* p) { av_frame_free(&p); }
inline void free_packet(AVPacket* p) { av_packet_free(&p); }
inline void unref_buffer(AVBufferRef* p) { av_buffer_unref(&p); }

using CodecContextPtr = std::unique_ptr<AVCodecContext, Deleter<free_codec_context>>;
using FramePtr = std::unique_ptr<AVFrame, Deleter<free_frame>>;
using PacketPtr = std::unique_ptr<AVPacket, Deleter<free_packet>>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, Deleter<unref_buffer>>;
using SwsContextPtr = std::unique_ptr<SwsContext, Deleter<sws_freeContext>>;

// Hands `frame` to a picture, which frees it when it is dropped, on
// whichever thread lets go of the picture last.
inline PictureOwner picture_owner(FramePtr frame) {
    return PictureOwner(frame.release(), PictureRelease{[](void* held) { free_frame(static_cast<AVFrame*>(held)); }});
}

}  // namespace kestrolan::desktop::session::ffmpeg
