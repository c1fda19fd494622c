/* A stand-in for libavformat with the entry points the loader resolves. */

unsigned avformat_version(void) { return (59u << 16) | (27u << 8) | 100u; }

int avformat_open_input(void) { return 0; }
int avformat_find_stream_info(void) { return 0; }
int avformat_close_input(void) { return 0; }
int av_find_best_stream(void) { return 0; }
int av_read_frame(void) { return 0; }
int av_seek_frame(void) { return 0; }
int avformat_alloc_context(void) { return 0; }
