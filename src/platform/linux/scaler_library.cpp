// The picture scaler's libraries are loaded at the first screenshot rather
// than with the program: libavutil brings in the video drivers' libraries
// (VA-API, VDPAU, OpenCL, Xlib), over a megabyte of an idle agent's memory.
// The functions that tools/screen_scaler.cpp calls are defined here under the
// libraries' own names and forward to them; a call missing here fails the
// link. The Windows build links the libraries into the executable instead.
#include <dlfcn.h>

#include <cerrno>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/cpu.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
#include <libavutil/version.h>
#include <libswscale/swscale.h>
#include <libswscale/version.h>
}

namespace vk {
namespace {

// The major versions of the headers built against: a library of another
// major version has another interface.
constexpr const char* swscaleName = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
constexpr const char* avutilName = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

struct ScalerLibrary {
  decltype(&::sws_alloc_context) allocContext = nullptr;
  decltype(&::sws_freeContext) freeContext = nullptr;
  decltype(&::sws_init_context) initContext = nullptr;
  decltype(&::sws_getCoefficients) getCoefficients = nullptr;
  decltype(&::sws_setColorspaceDetails) setColorspaceDetails = nullptr;
  decltype(&::sws_frame_start) frameStart = nullptr;
  decltype(&::sws_send_slice) sendSlice = nullptr;
  decltype(&::sws_receive_slice) receiveSlice = nullptr;
  decltype(&::sws_frame_end) frameEnd = nullptr;
  decltype(&::av_opt_set_int) optSetInt = nullptr;
  decltype(&::av_opt_set_double) optSetDouble = nullptr;
  decltype(&::av_cpu_count) cpuCount = nullptr;
  decltype(&::av_buffer_create) bufferCreate = nullptr;
  decltype(&::av_frame_alloc) frameAlloc = nullptr;
  decltype(&::av_frame_free) frameFree = nullptr;
  bool loaded = false;
};

template <typename F>
bool find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

ScalerLibrary load() {
  ScalerLibrary lib;
  // Kept loaded once loaded: the next screenshot needs them again.
  void* swscale = dlopen(swscaleName, RTLD_NOW | RTLD_LOCAL);
  void* avutil = swscale ? dlopen(avutilName, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!avutil) return lib;
  lib.loaded = find(swscale, "sws_alloc_context", lib.allocContext) &&
               find(swscale, "sws_freeContext", lib.freeContext) &&
               find(swscale, "sws_init_context", lib.initContext) &&
               find(swscale, "sws_getCoefficients", lib.getCoefficients) &&
               find(swscale, "sws_setColorspaceDetails", lib.setColorspaceDetails) &&
               find(swscale, "sws_frame_start", lib.frameStart) &&
               find(swscale, "sws_send_slice", lib.sendSlice) &&
               find(swscale, "sws_receive_slice", lib.receiveSlice) &&
               find(swscale, "sws_frame_end", lib.frameEnd) &&
               find(avutil, "av_opt_set_int", lib.optSetInt) &&
               find(avutil, "av_opt_set_double", lib.optSetDouble) &&
               find(avutil, "av_cpu_count", lib.cpuCount) &&
               find(avutil, "av_buffer_create", lib.bufferCreate) &&
               find(avutil, "av_frame_alloc", lib.frameAlloc) &&
               find(avutil, "av_frame_free", lib.frameFree);
  return lib;
}

// Null when the libraries are missing: the scaler then fails at its first
// allocation, with its own error.
const ScalerLibrary* scalerLibrary() {
  static const ScalerLibrary lib = load();
  return lib.loaded ? &lib : nullptr;
}

}  // namespace
}  // namespace vk

// Hidden, so that the libraries' calls between themselves can never land here.
#define VK_FORWARD extern "C" __attribute__((visibility("hidden")))

VK_FORWARD SwsContext* sws_alloc_context(void) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->allocContext() : nullptr;
}

VK_FORWARD void sws_freeContext(SwsContext* context) {
  if (const vk::ScalerLibrary* lib = vk::scalerLibrary()) lib->freeContext(context);
}

VK_FORWARD int sws_init_context(SwsContext* context, SwsFilter* srcFilter, SwsFilter* dstFilter) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->initContext(context, srcFilter, dstFilter) : AVERROR(ENOSYS);
}

VK_FORWARD const int* sws_getCoefficients(int colorspace) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->getCoefficients(colorspace) : nullptr;
}

VK_FORWARD int sws_setColorspaceDetails(SwsContext* context, const int invTable[4], int srcRange,
                                        const int table[4], int dstRange, int brightness, int contrast,
                                        int saturation) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->setColorspaceDetails(context, invTable, srcRange, table, dstRange, brightness, contrast,
                                         saturation)
             : AVERROR(ENOSYS);
}

VK_FORWARD int sws_frame_start(SwsContext* context, AVFrame* dst, const AVFrame* src) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->frameStart(context, dst, src) : AVERROR(ENOSYS);
}

VK_FORWARD int sws_send_slice(SwsContext* context, unsigned int sliceStart, unsigned int sliceHeight) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->sendSlice(context, sliceStart, sliceHeight) : AVERROR(ENOSYS);
}

VK_FORWARD int sws_receive_slice(SwsContext* context, unsigned int sliceStart, unsigned int sliceHeight) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->receiveSlice(context, sliceStart, sliceHeight) : AVERROR(ENOSYS);
}

VK_FORWARD void sws_frame_end(SwsContext* context) {
  if (const vk::ScalerLibrary* lib = vk::scalerLibrary()) lib->frameEnd(context);
}

VK_FORWARD int av_opt_set_int(void* object, const char* name, int64_t value, int searchFlags) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->optSetInt(object, name, value, searchFlags) : AVERROR(ENOSYS);
}

VK_FORWARD int av_opt_set_double(void* object, const char* name, double value, int searchFlags) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->optSetDouble(object, name, value, searchFlags) : AVERROR(ENOSYS);
}

VK_FORWARD int av_cpu_count(void) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->cpuCount() : 1;
}

VK_FORWARD AVBufferRef* av_buffer_create(uint8_t* data, size_t size, void (*release)(void*, uint8_t*),
                                         void* opaque, int flags) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->bufferCreate(data, size, release, opaque, flags) : nullptr;
}

VK_FORWARD AVFrame* av_frame_alloc(void) {
  const vk::ScalerLibrary* lib = vk::scalerLibrary();
  return lib ? lib->frameAlloc() : nullptr;
}

VK_FORWARD void av_frame_free(AVFrame** frame) {
  if (const vk::ScalerLibrary* lib = vk::scalerLibrary()) lib->frameFree(frame);
}
