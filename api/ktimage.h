/*
 * ktImage: image decoding and encoding through host-supplied streams.
 *
 * The one public header of the library, usable from C (C99) and C++.
 * Every image byte moves through an ImageStream of five callbacks; decoded
 * pixels are 32 bits wide, bytes blue, green, red, alpha, rows top-down, in
 * a buffer and row pitch that the host supplies. Every failure is a 0 result.
 */
#ifndef KTIMAGE_H
#define KTIMAGE_H

#include <stddef.h>
#include <stdint.h>

/*
 * 32-bit x86 hosts may call with the stack only 4-byte aligned (MSVC keeps
 * no more), while the library's code and the image libraries assume 16
 * bytes. Every export realigns the stack on entry, so all code below it and
 * the host's callbacks see 16 bytes whatever the host keeps.
 */
#if defined(KTIMAGE_BUILD) && defined(__GNUC__) && defined(__i386__)
#  define KTIMAGE_REALIGN __attribute__((force_align_arg_pointer))
#else
#  define KTIMAGE_REALIGN
#endif

/* Every export and every stream callback is cdecl. Spelled out on Windows so
 * that a host compiled with another default convention (/Gz, /Gr) still calls
 * the exports correctly, and a callback of the wrong convention does not
 * compile. */
#if defined(_WIN32)
#  define KTIMAGE_CALL __cdecl
#else
#  define KTIMAGE_CALL
#endif

#if defined(_WIN32) && !defined(KTIMAGE_STATIC)
#  if defined(KTIMAGE_BUILD)
#    define KTIMAGE_API __declspec(dllexport) KTIMAGE_REALIGN
#  else
#    define KTIMAGE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KTIMAGE_API __attribute__((visibility("default"))) KTIMAGE_REALIGN
#else
#  define KTIMAGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One-byte boolean of the animation exports: 1 true, 0 false. */
typedef uint8_t KtBool;

/*
 * The host's stream. Callbacks are plain functions; `user` is passed as the
 * first argument of every call. `extra` is never called by the library;
 * offset streams forward it.
 *
 * What each callback must do:
 *   read   copy `count` bytes to `buffer` and return `count`; fewer only
 *          where the stream ends (0 at the end). A shorter count is taken
 *          as the end of the data, so a source that delivers in pieces (a
 *          pipe or socket, ReadFile on a pipe) must loop until it has
 *          `count` bytes or has really ended. A negative result counts as 0.
 *   write  write all `count` bytes and return `count`. A smaller result
 *          fails the PNG and WebP encoders; the other writers do not look
 *          at it, so a stream that can fail should remember the failure.
 *   tell   the current position: bytes from where the stream began (not
 *          negative).
 *   seek   move to `offset` from position 0 (whence 0) or from the current
 *          position (whence 1, offset may be negative). Both directions are
 *          used: decoders step back over bytes they peeked at and return to
 *          earlier frames. The result is not looked at (return 0); the next
 *          read and tell must see the new position.
 * Positions are signed 32-bit: a stream holds at most 2 GiB - 1 bytes.
 *
 * Lifetime: the stream record and what `user` points to must stay valid
 * while anything uses them: for a decoder record from ktReadImageInfo until
 * ktDestroyDecoder returns, for a player from ktCreateAnim until
 * ktReleaseAnim returns, for an encoder during ktWriteImageFrame and until
 * ktDestroyEncoder. The library keeps the pointer, not a copy.
 *
 * Inside a callback, a call on the record or player whose call is running
 * returns 0 (false, null) and changes nothing; ktDestroyDecoder,
 * ktDestroyEncoder and ktReleaseAnim from there are carried out when the
 * running call returns, which then returns 0. Calls on other records and
 * players work as usual. While a call runs, an encoder record's `stream`
 * and a fresh decoder record's `codec` hold the library's own values.
 */
typedef struct ImageStream {
    int32_t (KTIMAGE_CALL *read)(void* user, void* buffer, int32_t count);
    int32_t (KTIMAGE_CALL *write)(void* user, void* buffer, int32_t count);
    int32_t (KTIMAGE_CALL *tell)(void* user);
    int32_t (KTIMAGE_CALL *seek)(void* user, int32_t offset, int32_t whence);
    int32_t (KTIMAGE_CALL *extra)(void* user);
    void* user;
} ImageStream;

/* Rectangle or nine-patch insets, given by their edges. */
typedef struct WrzRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} WrzRect;

/* Container metadata, exchanged with the host in both directions. */
typedef struct WrzInfo {
    uint16_t headerWord0;
    uint16_t headerWord1;
    WrzRect ninePatch;
    uint8_t key[4];
    uint16_t rectCount;
    WrzRect* rects;
    uint8_t* extraChunks;
    int32_t extraSize;
    uint16_t frameInterval;
    uint8_t clrzFlag;
} WrzInfo;

/* Opaque to the host. */
struct ImageCodec;
struct ImageAnim;
typedef struct ImageAnim ImageAnim;

/* Decoder record states. */
enum ImageDecoderState { Fresh = 0, Ready = 1, Spent = 2 };

/* Encoder format codes. */
enum ImageFormat { FormatRaw = 0, FormatJpeg = 1, FormatPng = 2, FormatBmp = 3, FormatWebp = 4 };

typedef struct ImageDecoder {
    int32_t width;
    int32_t height;
    int32_t hasAlpha;
    int32_t length;
    int32_t frameCount;
    int32_t* frameTimes;
    WrzInfo* wrzInfo;
    ImageStream* stream;
    uint8_t* pixels;
    int32_t stride;
    struct ImageCodec* codec;
    int32_t state;
} ImageDecoder;

typedef struct ImageEncoder {
    ImageStream* stream;
    int32_t format;
    int32_t width;
    int32_t height;
    uint8_t* pixels;
    int32_t stride;
    uint8_t* rawData;
    int32_t rawSize;
    WrzInfo* wrzInfo;
} ImageEncoder;

/* Decoder exports. */
KTIMAGE_API int KTIMAGE_CALL ktCreateDecoder(ImageDecoder* decoder);
KTIMAGE_API int KTIMAGE_CALL ktReadImageInfo(ImageDecoder* decoder);
KTIMAGE_API int KTIMAGE_CALL ktReadImageFrame(ImageDecoder* decoder, int32_t index);
KTIMAGE_API void KTIMAGE_CALL ktDestroyDecoder(ImageDecoder* decoder);

/* Encoder exports. */
KTIMAGE_API int KTIMAGE_CALL ktCreateEncoder(ImageEncoder* encoder);
KTIMAGE_API int KTIMAGE_CALL ktWriteImageFrame(ImageEncoder* encoder);
KTIMAGE_API void KTIMAGE_CALL ktDestroyEncoder(ImageEncoder* encoder);

/* Animation exports. Times are hundredths of a second. */
KTIMAGE_API ImageAnim* KTIMAGE_CALL ktCreateAnim(ImageStream* stream, KtBool loop);
KTIMAGE_API KtBool KTIMAGE_CALL ktReleaseAnim(ImageAnim* anim);
KTIMAGE_API KtBool KTIMAGE_CALL ktGetAnimSize(ImageAnim* anim, int32_t* width, int32_t* height);
KTIMAGE_API int32_t KTIMAGE_CALL ktGetAnimLength(ImageAnim* anim);
KTIMAGE_API KtBool KTIMAGE_CALL ktSetAnimLoop(ImageAnim* anim, KtBool loop);
KTIMAGE_API int32_t KTIMAGE_CALL ktGetAnimFrameCount(ImageAnim* anim);
KTIMAGE_API KtBool KTIMAGE_CALL ktGetAnimKeyFrameTime(ImageAnim* anim, int32_t* destination,
                                         int32_t first, int32_t count);
/* ktUpdateAnim delivers the frame shown at the time into buffer, except
   that it writes nothing when that frame is the one this player last
   delivered into the same buffer at the same stride and nothing has been
   delivered since: the buffer is expected to keep the frame between ticks.
   After drawing into the buffer or reallocating it, call SetAnimCurrFrame
   for the current frame (GetAnimCurrFrame) to refill it; SetAnimCurrFrame
   always delivers. */
KTIMAGE_API KtBool KTIMAGE_CALL ktUpdateAnim(ImageAnim* anim, uint32_t time, uint8_t* buffer,
                                int32_t stride);
KTIMAGE_API KtBool KTIMAGE_CALL SetAnimCurrFrame(ImageAnim* anim, int32_t index, uint8_t* buffer,
                                    int32_t stride);
KTIMAGE_API int32_t KTIMAGE_CALL GetAnimCurrFrame(ImageAnim* anim);

/* Layout pins: hosts compiled apart fill these records by field order. */
#if defined(__cplusplus)
#  define KT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define KT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: an array type of negative size stops the compile. */
#  define KT_ASSERT_NAME2(line) kt_layout_assert_##line
#  define KT_ASSERT_NAME(line) KT_ASSERT_NAME2(line)
#  define KT_STATIC_ASSERT(cond, msg) typedef char KT_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
KT_STATIC_ASSERT(sizeof(ImageStream) == 24, "ImageStream is 6 x 4 bytes");
KT_STATIC_ASSERT(offsetof(ImageStream, user) == 20, "ImageStream.user");
KT_STATIC_ASSERT(sizeof(ImageDecoder) == 48, "ImageDecoder is 12 x 4 bytes");
KT_STATIC_ASSERT(offsetof(ImageDecoder, frameTimes) == 20, "ImageDecoder.frameTimes");
KT_STATIC_ASSERT(offsetof(ImageDecoder, stride) == 36, "ImageDecoder.stride");
KT_STATIC_ASSERT(offsetof(ImageDecoder, state) == 44, "ImageDecoder.state");
KT_STATIC_ASSERT(sizeof(ImageEncoder) == 36, "ImageEncoder is 9 x 4 bytes");
KT_STATIC_ASSERT(offsetof(ImageEncoder, rawSize) == 28, "ImageEncoder.rawSize");
KT_STATIC_ASSERT(offsetof(ImageEncoder, wrzInfo) == 32, "ImageEncoder.wrzInfo");
KT_STATIC_ASSERT(offsetof(WrzInfo, key) == 20, "WrzInfo.key");
KT_STATIC_ASSERT(offsetof(WrzInfo, rects) == 28, "WrzInfo.rects");
KT_STATIC_ASSERT(offsetof(WrzInfo, extraSize) == 36, "WrzInfo.extraSize");
KT_STATIC_ASSERT(offsetof(WrzInfo, frameInterval) == 40, "WrzInfo.frameInterval");
KT_STATIC_ASSERT(offsetof(WrzInfo, clrzFlag) == 42, "WrzInfo.clrzFlag");
KT_STATIC_ASSERT(sizeof(WrzInfo) == 44, "WrzInfo size");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KT_STATIC_ASSERT(sizeof(ImageStream) == 48, "ImageStream is 6 x 8 bytes");
KT_STATIC_ASSERT(offsetof(ImageDecoder, frameTimes) == 24, "ImageDecoder.frameTimes");
KT_STATIC_ASSERT(offsetof(ImageDecoder, stride) == 56, "ImageDecoder.stride");
KT_STATIC_ASSERT(offsetof(ImageDecoder, codec) == 64, "ImageDecoder.codec");
KT_STATIC_ASSERT(offsetof(ImageDecoder, state) == 72, "ImageDecoder.state");
KT_STATIC_ASSERT(sizeof(ImageDecoder) == 80, "ImageDecoder size");
KT_STATIC_ASSERT(offsetof(ImageEncoder, pixels) == 24, "ImageEncoder.pixels");
KT_STATIC_ASSERT(offsetof(ImageEncoder, wrzInfo) == 56, "ImageEncoder.wrzInfo");
KT_STATIC_ASSERT(sizeof(ImageEncoder) == 64, "ImageEncoder size");
KT_STATIC_ASSERT(offsetof(WrzInfo, rects) == 32, "WrzInfo.rects");
KT_STATIC_ASSERT(offsetof(WrzInfo, extraSize) == 48, "WrzInfo.extraSize");
KT_STATIC_ASSERT(offsetof(WrzInfo, frameInterval) == 52, "WrzInfo.frameInterval");
KT_STATIC_ASSERT(offsetof(WrzInfo, clrzFlag) == 54, "WrzInfo.clrzFlag");
KT_STATIC_ASSERT(sizeof(WrzInfo) == 56, "WrzInfo size");
#endif

#undef KT_STATIC_ASSERT
#undef KT_ASSERT_NAME
#undef KT_ASSERT_NAME2

#ifdef __cplusplus
}
#endif

#endif /* KTIMAGE_H */
