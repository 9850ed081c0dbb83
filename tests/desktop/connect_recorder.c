/* Preloaded into the shell and every program it starts (the web engine's processes inherit its
 * environment): each connect() to the agent port is written, with the caller's pid, to the file
 * named by NORVANTA_TEST_CONNECT_RECORD. A connection that lasts a millisecond is still seen,
 * which sampling the socket tables cannot promise. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { AGENT_PORT = 49210 };

static int agent_port_of(const struct sockaddr* address, socklen_t size) {
    if (address == NULL) return 0;
    if (address->sa_family == AF_INET && size >= (socklen_t)sizeof(struct sockaddr_in)) {
        return ntohs(((const struct sockaddr_in*)address)->sin_port) == AGENT_PORT;
    }
    if (address->sa_family == AF_INET6 && size >= (socklen_t)sizeof(struct sockaddr_in6)) {
        return ntohs(((const struct sockaddr_in6*)address)->sin6_port) == AGENT_PORT;
    }
    return 0;
}

int connect(int fd, const struct sockaddr* address, socklen_t size) {
    static int (*real_connect)(int, const struct sockaddr*, socklen_t);
    if (real_connect == NULL) {
        real_connect = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    }
    const char* record = getenv("NORVANTA_TEST_CONNECT_RECORD");
    if (record != NULL && agent_port_of(address, size)) {
        /* One write of one line with O_APPEND: lines of several processes never mix. */
        const int out = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (out >= 0) {
            char line[32];
            const int length = snprintf(line, sizeof line, "%ld\n", (long)getpid());
            if (length > 0) (void)!write(out, line, (size_t)length);
            close(out);
        }
    }
    return real_connect(fd, address, size);
}
