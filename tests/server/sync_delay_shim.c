/* Test aid, preloaded into palvex-server (LD_PRELOAD): an fdatasync of a file whose name
 * ends in "-wal" first appends one byte to the file named by PALVEX_SHIM_SYNC_MARK, then
 * sleeps PALVEX_SHIM_SYNC_DELAY_MS before it syncs. A test that waits for the mark to grow
 * and then kills the server lands the kill between a commit and the sync that would make
 * it durable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  const char* mark = getenv("PALVEX_SHIM_SYNC_MARK");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (mark != NULL && n > 4 && memcmp(path + n - 4, "-wal", 4) == 0) {
    int m = open(mark, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m >= 0) {
      (void)!write(m, "s", 1);
      close(m);
    }
    const char* delay = getenv("PALVEX_SHIM_SYNC_DELAY_MS");
    long ms = delay != NULL ? atol(delay) : 0;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }
  return real(fd);
}
