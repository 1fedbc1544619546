/* A shim for the fault tests, loaded with LD_PRELOAD: it stands in front of the socket calls the
   library makes (socket, connect, send, recv, poll) and fails the n-th of them on the thread
   that armed it, with an errno or as a send or receive of 1 byte. Other threads (the test
   peer's) pass straight through. It also counts the name lookups of every thread, which a
   login must not make. The tests reach the control functions with dlsym, so a test
   run without the shim skips instead of failing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#define QUIRN_FAULT_SHORT (-1) /* a send or receive of 1 byte instead of an error */
/* The build hides symbols by default; these must stand in front of the C library's. */
#define SHIM __attribute__((visibility("default")))

static __thread int armed;
static __thread long counted;
static __thread long target;
static __thread int fault;
static __thread int hitCall; /* 1 socket, 2 connect, 3 send, 4 recv, 5 poll; 0 none yet */

/* Arms the thread: call number n (from 1) fails with fault (an errno, or QUIRN_FAULT_SHORT);
   n of 0 only counts. */
SHIM void quirn_faults_arm(long n, int what) {
    armed = 1;
    counted = 0;
    target = n;
    fault = what;
    hitCall = 0;
}

/* Disarms the thread and returns how many calls it counted while armed. */
SHIM long quirn_faults_disarm(void) {
    armed = 0;
    return counted;
}

/* Which call the fault hit (0 when none was reached). */
SHIM int quirn_faults_hit(void) {
    return hitCall;
}

static int due(int call) {
    if (!armed) return 0;
    if (++counted != target) return 0;
    hitCall = call;
    return 1;
}

/* The C library's function, looked up once; any thread may be first, hence the atomics. */
#define REAL(name)                                                                           \
    static __typeof__(name)* real_##name##_cache;                                            \
    __typeof__(name)* real_##name = __atomic_load_n(&real_##name##_cache, __ATOMIC_ACQUIRE); \
    if (real_##name == NULL) {                                                               \
        real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name);                            \
        __atomic_store_n(&real_##name##_cache, real_##name, __ATOMIC_RELEASE);               \
    }

SHIM int socket(int domain, int type, int protocol) {
    REAL(socket);
    if (due(1) && fault != QUIRN_FAULT_SHORT) {
        errno = fault;
        return -1;
    }
    return real_socket(domain, type, protocol);
}

SHIM int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    REAL(connect);
    if (due(2) && fault != QUIRN_FAULT_SHORT) {
        errno = fault;
        return -1;
    }
    return real_connect(fd, addr, len);
}

SHIM ssize_t send(int fd, const void* buf, size_t n, int flags) {
    REAL(send);
    if (due(3)) {
        if (fault == QUIRN_FAULT_SHORT) return real_send(fd, buf, n > 1 ? 1 : n, flags);
        errno = fault;
        return -1;
    }
    return real_send(fd, buf, n, flags);
}

SHIM ssize_t recv(int fd, void* buf, size_t n, int flags) {
    REAL(recv);
    if (due(4)) {
        if (fault == QUIRN_FAULT_SHORT) return real_recv(fd, buf, n > 1 ? 1 : n, flags);
        errno = fault;
        return -1;
    }
    return real_recv(fd, buf, n, flags);
}

SHIM int poll(struct pollfd* fds, nfds_t n, int timeout) {
    REAL(poll);
    if (due(5) && fault != QUIRN_FAULT_SHORT) {
        errno = fault;
        return -1;
    }
    return real_poll(fds, n, timeout);
}

static long lookups;

/* The name lookups made so far, by any thread. */
SHIM long quirn_faults_lookups(void) {
    return __atomic_load_n(&lookups, __ATOMIC_ACQUIRE);
}

SHIM int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** res) {
    REAL(getaddrinfo);
    __atomic_add_fetch(&lookups, 1, __ATOMIC_ACQ_REL);
    return real_getaddrinfo(node, service, hints, res);
}

SHIM struct hostent* gethostbyname(const char* name) {
    REAL(gethostbyname);
    __atomic_add_fetch(&lookups, 1, __ATOMIC_ACQ_REL);
    return real_gethostbyname(name);
}
