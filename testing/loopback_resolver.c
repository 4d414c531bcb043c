// A resolver for tests that answers only names of this machine, preloaded (LD_PRELOAD) into
// every test and every program a test starts: no test may look up, let alone reach, a service
// elsewhere. Numeric addresses, "localhost" (and names under ".localhost") and this machine's
// own host name go to the C library's resolver as usual; any other name is refused as unknown,
// said on standard error and added as a line to the file named by KV_RESOLVER_REFUSALS, which
// the test run reads at its end (scripts/test) and fails on.
//
// C, built without the sanitizers' flags: it is loaded into programs of every kind (the test
// programs, Python, Xvfb, a browser).

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

static int endsWith(const char* text, size_t length, const char* tail) {
  const size_t tail_length = strlen(tail);
  return length >= tail_length && strncasecmp(text + length - tail_length, tail, tail_length) == 0;
}

static int isNumeric(const char* name) {
  char address[INET6_ADDRSTRLEN + 64];
  snprintf(address, sizeof address, "%s", name);
  char* scope = strchr(address, '%');
  if (scope) *scope = '\0';
  struct in_addr v4;
  struct in6_addr v6;
  return inet_aton(address, &v4) != 0 || inet_pton(AF_INET6, address, &v6) == 1;
}

static int isThisMachine(const char* name) {
  if (name == NULL || isNumeric(name)) return 1;
  size_t length = strlen(name);
  while (length > 0 && name[length - 1] == '.') --length;
  static const char* const kLoopbackNames[] = {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"};
  for (size_t i = 0; i < sizeof kLoopbackNames / sizeof kLoopbackNames[0]; ++i) {
    if (length == strlen(kLoopbackNames[i]) && strncasecmp(name, kLoopbackNames[i], length) == 0) return 1;
  }
  if (endsWith(name, length, ".localhost")) return 1;
  char host[256] = {0};
  return gethostname(host, sizeof host - 1) == 0 && length == strlen(host) && strncasecmp(name, host, length) == 0;
}

static void recordRefusal(const char* name) {
  // The program's command line, spaces between its arguments.
  char command[512] = {0};
  const int cmdline = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (cmdline >= 0) {
    const ssize_t got = read(cmdline, command, sizeof command - 1);
    close(cmdline);
    for (ssize_t i = 0; i + 1 < got; ++i) {
      if (command[i] == '\0' || command[i] == '\n') command[i] = ' ';
    }
  }
  char line[1024];
  const int length = snprintf(line, sizeof line, "refused to resolve \"%s\" in: %s\n", name, command);
  if (length <= 0) return;
  const size_t size = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
  static const char kSaid[] = "loopback resolver: tests stay on this machine; ";
  if (write(STDERR_FILENO, kSaid, sizeof kSaid - 1) > 0 && write(STDERR_FILENO, line, size) > 0) {
  }
  const char* path = getenv("KV_RESOLVER_REFUSALS");
  if (path == NULL || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One short write: lines appended by several processes at once do not interleave.
  if (write(fd, line, size) < 0) {
  }
  close(fd);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  if (!isThisMachine(node)) {
    recordRefusal(node);
    return EAI_NONAME;
  }
  typedef int (*Real)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  const Real real = (Real)dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, result);
}

struct hostent* gethostbyname(const char* name) {
  if (!isThisMachine(name)) {
    recordRefusal(name);
    h_errno = HOST_NOT_FOUND;
    return NULL;
  }
  typedef struct hostent* (*Real)(const char*);
  const Real real = (Real)dlsym(RTLD_NEXT, "gethostbyname");
  return real(name);
}

struct hostent* gethostbyname2(const char* name, int family) {
  if (!isThisMachine(name)) {
    recordRefusal(name);
    h_errno = HOST_NOT_FOUND;
    return NULL;
  }
  typedef struct hostent* (*Real)(const char*, int);
  const Real real = (Real)dlsym(RTLD_NEXT, "gethostbyname2");
  return real(name, family);
}

int gethostbyname_r(const char* name, struct hostent* entry, char* buffer, size_t length, struct hostent** result,
                    int* error) {
  if (!isThisMachine(name)) {
    recordRefusal(name);
    *result = NULL;
    *error = HOST_NOT_FOUND;
    return 0;
  }
  typedef int (*Real)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
  const Real real = (Real)dlsym(RTLD_NEXT, "gethostbyname_r");
  return real(name, entry, buffer, length, result, error);
}

int gethostbyname2_r(const char* name, int family, struct hostent* entry, char* buffer, size_t length,
                     struct hostent** result, int* error) {
  if (!isThisMachine(name)) {
    recordRefusal(name);
    *result = NULL;
    *error = HOST_NOT_FOUND;
    return 0;
  }
  typedef int (*Real)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*);
  const Real real = (Real)dlsym(RTLD_NEXT, "gethostbyname2_r");
  return real(name, family, entry, buffer, length, result, error);
}
