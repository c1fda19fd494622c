/* A stand-in for libavutil with the entry points the loader resolves. Only avutil_version is
 * ever called; the others exist to be found. */

#ifndef STUB_AVUTIL_MAJOR
#define STUB_AVUTIL_MAJOR 57
#endif

unsigned avutil_version(void) { return (STUB_AVUTIL_MAJOR << 16) | (28 << 8) | 100; }

int av_frame_alloc(void) { return 0; }
int av_frame_free(void) { return 0; }

#ifndef STUB_WITHOUT_AV_DICT_GET
int av_dict_get(void) { return 0; }
#endif
int av_strerror(void) { return 0; }
