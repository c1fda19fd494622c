/* A stand-in for libavcodec with the entry points the loader resolves. */

unsigned avcodec_version(void) { return (59u << 16) | (37u << 8) | 100u; }

/* A lookup by name needs nothing but the symbol, so these take no parameters and return 0, doing
   none of the work that libavcodec's functions of the same names do. */
int avcodec_find_decoder(void) { return 0; }
int avcodec_alloc_context3(void) { return 0; }
int avcodec_parameters_to_context(void) { return 0; }
int avcodec_open2(void) { return 0; }
int avcodec_send_packet(void) { return 0; }
int avcodec_receive_frame(void) { return 0; }
int avcodec_flush_buffers(void) { return 0; }
int avcodec_free_context(void) { return 0; }
int av_packet_alloc(void) { return 0; }
int av_packet_free(void) { return 0; }
int av_packet_unref(void) { return 0; }
