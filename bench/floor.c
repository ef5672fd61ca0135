/* The floors the programs are timed against, as whole processes: the least
 * a plain program must do for the same job, with nothing of the programs'
 * own (no lock, no journal, no check of what other programs did).
 *
 *   bench_floor replace DIR NAME...
 *       for each file in turn: a new file made with O_CREAT|O_EXCL, the old
 *       one copied into it in 1 MiB pieces, synced and closed; then each new
 *       file renamed over its original; then the directory synced once.  The
 *       syncs come one after another.
 *   bench_floor replace-journal DIR NAME...
 *       the same, with what a replacement that survives a crash adds: once
 *       the new files are synced, a journal naming them (as long as the
 *       programs') is written and synced, then the directory, before the
 *       renames; after the directory's sync that follows them the journal
 *       is deleted.
 *   bench_floor cat FILE...
 *       the files written to standard output, as cat does.
 *   bench_floor write OUTPUT BYTES FILE...
 *       the files read once, then BYTES bytes written into a new file
 *       beside OUTPUT, synced, renamed to OUTPUT, and the directory synced:
 *       a write that survives a power cut once it is done.
 *   bench_floor import INPUT DIR NAME...
 *   bench_floor import-journal INPUT DIR NAME...
 *       INPUT read once, then the files replaced as by replace or
 *       replace-journal.
 *
 * Any failure ends the program with status 1 and the reason on standard
 * error.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PIECE (1024 * 1024)

static char buffer[PIECE];

static void fail(const char *what, const char *name) {
  fprintf(stderr, "bench_floor: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static void write_all(int fd, const char *data, size_t size, const char *name) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) fail("write", name);
    data += n;
    size -= (size_t)n;
  }
}

/* Copies `in` to `out` (standard output when `out` is 1). */
static void copy(int in, int out, const char *from, const char *to) {
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0) fail("read", from);
    if (n == 0) return;
    write_all(out, buffer, (size_t)n, to);
  }
}

static void path_of(char *path, const char *dir, const char *name,
                    const char *suffix) {
  if (snprintf(path, PATH_MAX, "%s/%s%s", dir, name, suffix) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    fail("name", name);
  }
}

static void sync_directory(const char *dir) {
  int d = open(dir, O_RDONLY | O_DIRECTORY);
  if (d < 0) fail("open", dir);
  if (fsync(d) != 0) fail("fsync", dir);
  close(d);
}

/* A journal's line for each file, as long as the programs' (temporary,
 * target, length, checksum), and a checksum line. */
static void write_journal(const char *dir, int count, char **names) {
  char path[PATH_MAX], text[4096];
  size_t length = 0;
  for (int i = 0; i < count && length < sizeof text - 128; ++i)
    length += (size_t)snprintf(text + length, sizeof text - length,
                               "%.12s.TMP %s 2374000 0123456789abcdef\n",
                               names[i], names[i]);
  length += (size_t)snprintf(text + length, sizeof text - length,
                             "sum 0123456789abcdef\n");
  path_of(path, dir, "JOURNAL", "");
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) fail("create", path);
  write_all(fd, text, length, path);
  if (fsync(fd) != 0) fail("fsync", path);
  if (close(fd) != 0) fail("close", path);
}

static int replace(const char *dir, int count, char **names, int journal) {
  char from[PATH_MAX], to[PATH_MAX];
  for (int i = 0; i < count; ++i) {
    path_of(from, dir, names[i], "");
    path_of(to, dir, names[i], ".NEW");
    int in = open(from, O_RDONLY);
    if (in < 0) fail("open", from);
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0) fail("create", to);
    copy(in, out, from, to);
    if (fsync(out) != 0) fail("fsync", to);
    if (close(out) != 0) fail("close", to);
    close(in);
  }
  if (journal) {
    write_journal(dir, count, names);
    sync_directory(dir);
  }
  for (int i = 0; i < count; ++i) {
    path_of(from, dir, names[i], ".NEW");
    path_of(to, dir, names[i], "");
    if (rename(from, to) != 0) fail("rename", from);
  }
  sync_directory(dir);
  if (journal) {
    path_of(from, dir, "JOURNAL", "");
    if (unlink(from) != 0) fail("delete", from);
  }
  return 0;
}

static int cat(int count, char **names) {
  for (int i = 0; i < count; ++i) {
    int in = open(names[i], O_RDONLY);
    if (in < 0) fail("open", names[i]);
    copy(in, 1, names[i], "standard output");
    close(in);
  }
  return 0;
}

static int write_after_reading(const char *output, const char *bytes, int count,
                               char **names) {
  char *end = NULL;
  errno = 0;
  unsigned long long left = strtoull(bytes, &end, 10);
  if (errno != 0 || *end != '\0') fail("count", bytes);
  for (int i = 0; i < count; ++i) {
    int in = open(names[i], O_RDONLY);
    if (in < 0) fail("open", names[i]);
    while (read(in, buffer, sizeof buffer) > 0) {
    }
    close(in);
  }
  char temporary[PATH_MAX];
  if (snprintf(temporary, sizeof temporary, "%s.new", output) >=
      (int)sizeof temporary) {
    errno = ENAMETOOLONG;
    fail("name", output);
  }
  int out = open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) fail("create", temporary);
  while (left > 0) {
    size_t n = left < sizeof buffer ? (size_t)left : sizeof buffer;
    write_all(out, buffer, n, temporary);
    left -= n;
  }
  if (fsync(out) != 0) fail("fsync", temporary);
  if (close(out) != 0) fail("close", temporary);
  if (rename(temporary, output) != 0) fail("rename", temporary);
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", output);
  char *slash = strrchr(dir, '/');
  if (slash == NULL)
    snprintf(dir, sizeof dir, ".");
  else if (slash == dir)
    slash[1] = '\0';
  else
    *slash = '\0';
  sync_directory(dir);
  return 0;
}

static int import(const char *input, const char *dir, int count,
                  char **names, int journal) {
  int in = open(input, O_RDONLY);
  if (in < 0) fail("open", input);
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0) fail("read", input);
    if (n == 0) break;
  }
  close(in);
  return replace(dir, count, names, journal);
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "replace") == 0)
    return replace(argv[2], argc - 3, argv + 3, 0);
  if (argc >= 4 && strcmp(argv[1], "replace-journal") == 0)
    return replace(argv[2], argc - 3, argv + 3, 1);
  if (argc >= 3 && strcmp(argv[1], "cat") == 0) return cat(argc - 2, argv + 2);
  if (argc >= 5 && strcmp(argv[1], "write") == 0)
    return write_after_reading(argv[2], argv[3], argc - 4, argv + 4);
  if (argc >= 5 && strcmp(argv[1], "import") == 0)
    return import(argv[2], argv[3], argc - 4, argv + 4, 0);
  if (argc >= 5 && strcmp(argv[1], "import-journal") == 0)
    return import(argv[2], argv[3], argc - 4, argv + 4, 1);
  fprintf(stderr,
          "usage: bench_floor replace DIR NAME... | replace-journal DIR NAME... | "
          "cat FILE... | "
          "write OUTPUT BYTES FILE... | import[-journal] INPUT DIR NAME...\n");
  return 2;
}
