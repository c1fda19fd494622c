/*
 * Prints labelled monotonic timestamps to stderr; subtracting two gives the elapsed milliseconds.
 */
#pragma once
#include <cstdio>
#include <ctime>
inline void TT(const char* what, long n = -1) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::fprintf(stderr, "TT %.3f %s %ld\n", t.tv_sec * 1e3 + t.tv_nsec / 1e6, what, n);
}
