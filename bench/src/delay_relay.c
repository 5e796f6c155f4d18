// A TCP relay that makes loopback look far away, for bench/run:
//
//   quenwold_delay_relay LISTEN_PORT TARGET_PORT DELAY_MS [BYTES_PER_S]
//
// Listens on 127.0.0.1:LISTEN_PORT (0: a free port) and forwards every
// connection to 127.0.0.1:TARGET_PORT, both ways, bytes untouched (TLS passes
// through). Each piece read is stamped on arrival and written on no earlier
// than DELAY_MS later (a fraction is fine), so a delay D each way adds 2*D to
// every round trip. The TCP handshake with the relay completes at once in the
// kernel, so a new connection's first bytes towards the server wait out that
// round trip too (they leave 3*D after the accept, as the client's first
// bytes would reach a server D away). What is not modelled is TCP's own
// window growth over a slow path: the hops on either side are loopback.
//
// With BYTES_PER_S, the bytes towards the clients also share one line of that
// rate, as a home line is shared by every connection over it: each piece
// leaves once the line has sent the ones before it, then waits out the delay.
//
// Prints "port N" on stdout once it accepts connections; runs until killed.
// One thread, epoll; a direction holds at most QUEUE_LIMIT bytes before the
// relay stops reading from its sender, so a slow reader slows the sender down.
// Without a delay the bytes are spliced through a pipe, never copied.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { READ_BYTES = 256 * 1024, QUEUE_LIMIT = 64 * 1024 * 1024, MAX_EVENTS = 256 };

typedef struct Chunk {
    struct Chunk* next;
    int64_t due_ns;
    size_t length, sent;
    int eof;  // the sender closed its side: pass the close on, in order
    char data[];
} Chunk;

// One direction of one connection: bytes read from `from`, written to `to`.
typedef struct {
    Chunk *head, *tail;
    size_t queued;
    int read_closed;   // EOF seen on `from`
    int write_closed;  // the EOF passed on to `to`
    int blocked;       // `to` would block; waiting for EPOLLOUT
} Flow;

typedef struct Conn Conn;
typedef struct {
    Conn* conn;
    int side;  // 0: the client, 1: the server
} Endpoint;

struct Conn {
    Conn *prev, *next;
    int fd[2];
    Endpoint end[2];
    uint32_t armed[2];     // the epoll events each fd is registered for
    Flow flow[2];          // flow[s] reads fd[s] and writes fd[1 - s]
    int64_t first_due_ns;  // no byte towards the server leaves before this
    int dead;
};

static int epoll_fd;
static int64_t delay_ns;
static double line_ns_per_byte;  // 0: no line rate
static int64_t line_free_ns;     // when the line to the clients has sent all it holds
static Conn* conns;
static char buffer[READ_BYTES];
static int pipe_fd[2];  // always empty between two calls

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void die(const char* what) {
    perror(what);
    exit(1);
}

static void set_nodelay(int fd) {
    // The relay passes pieces on as they come; batching them is the endpoints' choice.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static void close_conn(Conn* c) {
    for (int s = 0; s < 2; ++s) {
        close(c->fd[s]);  // also leaves the epoll set
        for (Chunk* k = c->flow[s].head; k;) {
            Chunk* next = k->next;
            free(k);
            k = next;
        }
    }
    if (c->prev)
        c->prev->next = c->next;
    else
        conns = c->next;
    if (c->next) c->next->prev = c->prev;
    free(c);
}

// Registers each fd for what its flows need now: reading while its outgoing
// queue has room, writing while the other way is blocked on it.
static void arm(Conn* c) {
    for (int s = 0; s < 2; ++s) {
        const Flow* out = &c->flow[s];     // read from fd[s]
        const Flow* in = &c->flow[1 - s];  // written to fd[s]
        uint32_t want = 0;
        // Without a delay nothing is held but what the receiver could not take.
        const int room = delay_ns == 0 && line_ns_per_byte == 0 ? !out->head : out->queued < QUEUE_LIMIT;
        if (!out->read_closed && room) want |= EPOLLIN;
        if (in->blocked) want |= EPOLLOUT;
        if (want == c->armed[s]) continue;
        struct epoll_event ev = {.events = want, .data.ptr = &c->end[s]};
        if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd[s], &ev) != 0) die("epoll_ctl");
        c->armed[s] = want;
    }
}

static void enqueue(Flow* f, const char* data, size_t length, int eof, int64_t due) {
    Chunk* k = malloc(sizeof *k + length);
    if (!k) die("malloc");
    k->next = NULL;
    k->due_ns = due;
    k->length = length;
    k->sent = 0;
    k->eof = eof;
    memcpy(k->data, data, length);
    if (f->tail)
        f->tail->next = k;
    else
        f->head = k;
    f->tail = k;
    f->queued += length;
}

// Writes what is due of flow s; 0 when the connection has failed.
static int flush(Conn* c, int s, int64_t now) {
    Flow* f = &c->flow[s];
    const int to = c->fd[1 - s];
    while (f->head && f->head->due_ns <= now) {
        Chunk* k = f->head;
        if (k->eof) {
            shutdown(to, SHUT_WR);
            f->write_closed = 1;
        } else {
            while (k->sent < k->length) {
                ssize_t n = send(to, k->data + k->sent, k->length - k->sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    f->blocked = 1;
                    return 1;
                }
                if (n < 0) return 0;
                k->sent += (size_t)n;
                f->queued -= (size_t)n;
            }
        }
        f->head = k->next;
        if (!f->head) f->tail = NULL;
        free(k);
    }
    f->blocked = 0;
    return 1;
}

// Reads what fd[s] has; 0 when the connection has failed.
// Moves what fd[s] has straight on through the pipe, without copying it
// through the relay; what the receiver cannot take yet is queued. 0 when the
// connection has failed.
static int splice_through(Conn* c, int s) {
    Flow* f = &c->flow[s];
    while (!f->read_closed && !f->head) {
        ssize_t n = splice(c->fd[s], NULL, pipe_fd[1], NULL, READ_BYTES, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
        if (n < 0) return 0;
        if (n == 0) {
            f->read_closed = 1;
            enqueue(f, NULL, 0, 1, 0);
            return 1;
        }
        ssize_t moved = 0;
        int failed = 0;
        while (moved < n) {
            ssize_t w = splice(pipe_fd[0], NULL, c->fd[1 - s], NULL, (size_t)(n - moved),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (w > 0)
                moved += w;
            else if (w < 0 && errno == EINTR)
                continue;
            else {
                failed = !(w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                break;
            }
        }
        if (moved < n) {  // the pipe is left empty, for the next connection
            ssize_t got = read(pipe_fd[0], buffer, (size_t)(n - moved));
            if (got != n - moved) die("read from the relay's pipe");
            if (failed) return 0;
            enqueue(f, buffer, (size_t)got, 0, 0);
        }
    }
    return 1;
}

static int take_in(Conn* c, int s) {
    Flow* f = &c->flow[s];
    if (delay_ns == 0 && line_ns_per_byte == 0) return splice_through(c, s);
    while (!f->read_closed && f->queued < QUEUE_LIMIT) {
        ssize_t n = recv(c->fd[s], buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) return 0;
        const int64_t now = now_ns();
        int64_t due = now + delay_ns;
        if (s == 0 && due < c->first_due_ns) due = c->first_due_ns;
        if (s == 1 && line_ns_per_byte > 0 && n > 0) {
            const int64_t begin = line_free_ns > now ? line_free_ns : now;
            line_free_ns = begin + (int64_t)((double)n * line_ns_per_byte + 0.5);
            due = line_free_ns + delay_ns;
        }
        if (n == 0) {
            f->read_closed = 1;
            enqueue(f, NULL, 0, 1, due);
            break;
        }
        size_t sent = 0;
        if (due <= now && !f->head) {  // nothing to hold: straight through
            ssize_t w = send(c->fd[1 - s], buffer, (size_t)n, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
            if (w > 0) sent = (size_t)w;
        }
        if (sent < (size_t)n) enqueue(f, buffer + sent, (size_t)n - sent, 0, due);
    }
    return 1;
}

static void accept_all(int listener, int target_port) {
    const struct sockaddr_in target = loopback(target_port);
    for (;;) {
        int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) perror("accept");
            return;
        }
        const int64_t accepted = now_ns();
        // On loopback a connect completes within the call, so it is made
        // blocking and only then switched over.
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0 || connect(server, (const struct sockaddr*)&target, sizeof target) != 0 ||
            fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK) != 0) {
            perror("connect to the target");
            if (server >= 0) close(server);
            close(client);
            continue;
        }
        set_nodelay(client);
        set_nodelay(server);
        Conn* c = calloc(1, sizeof *c);
        if (!c) die("calloc");
        c->fd[0] = client;
        c->fd[1] = server;
        c->first_due_ns = accepted + 3 * delay_ns;
        for (int s = 0; s < 2; ++s) {
            c->end[s] = (Endpoint){c, s};
            c->armed[s] = EPOLLIN;
            struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &c->end[s]};
            if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd[s], &ev) != 0) die("epoll_ctl");
        }
        c->next = conns;
        if (conns) conns->prev = c;
        conns = c;
    }
}

static int parse_port(const char* text) {
    char* end;
    long v = strtol(text, &end, 10);
    return *text && !*end && v >= 0 && v <= 65535 ? (int)v : -1;
}

int main(int argc, char** argv) {
    char* end = NULL;
    const int args_ok = argc == 4 || argc == 5;
    const double delay_ms = args_ok ? strtod(argv[3], &end) : -1;
    const int listen_port = args_ok ? parse_port(argv[1]) : -1;
    const int target_port = args_ok ? parse_port(argv[2]) : -1;
    int ok = listen_port >= 0 && target_port > 0 && end && !*end && delay_ms >= 0 && delay_ms <= 60000;
    double rate = 0;
    if (ok && argc == 5) {
        rate = strtod(argv[4], &end);
        ok = !*end && rate >= 1000;
    }
    if (!ok) {
        fputs("usage: quenwold_delay_relay LISTEN_PORT TARGET_PORT DELAY_MS [BYTES_PER_S]\n", stderr);
        return 2;
    }
    delay_ns = (int64_t)(delay_ms * 1e6 + 0.5);
    line_ns_per_byte = rate > 0 ? 1e9 / rate : 0;
    signal(SIGPIPE, SIG_IGN);
    // The default slack of 50 us per wake-up would add up over many round trips.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = loopback(listen_port);
    socklen_t length = sizeof address;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0) die("bind");
    if (listen(listener, 512) != 0) die("listen");
    if (getsockname(listener, (struct sockaddr*)&address, &length) != 0) die("getsockname");

    if (pipe2(pipe_fd, O_NONBLOCK | O_CLOEXEC) != 0) die("pipe2");
    fcntl(pipe_fd[1], F_SETPIPE_SZ, READ_BYTES);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) die("epoll_create1");
    static Endpoint listening = {NULL, -1};
    struct epoll_event lev = {.events = EPOLLIN, .data.ptr = &listening};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &lev) != 0) die("epoll_ctl");
    printf("port %d\n", ntohs(address.sin_port));
    fflush(stdout);

    struct epoll_event events[MAX_EVENTS];
    for (;;) {
        // Sleep until the earliest held piece is due, unless its way is blocked anyway.
        int64_t wake = INT64_MAX;
        for (Conn* c = conns; c; c = c->next)
            for (int s = 0; s < 2; ++s)
                if (c->flow[s].head && !c->flow[s].blocked && c->flow[s].head->due_ns < wake)
                    wake = c->flow[s].head->due_ns;
        struct timespec timeout, *wait = NULL;
        if (wake != INT64_MAX) {
            int64_t left = wake - now_ns();
            if (left < 0) left = 0;
            timeout.tv_sec = left / 1000000000;
            timeout.tv_nsec = left % 1000000000;
            wait = &timeout;
        }
        int n = epoll_pwait2(epoll_fd, events, MAX_EVENTS, wait, NULL);
        if (n < 0 && errno != EINTR) die("epoll_pwait2");
        for (int i = 0; i < n; ++i) {
            Endpoint* e = events[i].data.ptr;
            if (e->side < 0) {
                accept_all(listener, target_port);
                continue;
            }
            Conn* c = e->conn;
            if (c->dead) continue;
            if (events[i].events & EPOLLOUT) c->flow[1 - e->side].blocked = 0;
            // A failure ends both ends at once; a reset is not held back.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) c->dead = !take_in(c, e->side);
        }
        const int64_t now = now_ns();
        for (Conn *c = conns, *next; c; c = next) {
            next = c->next;
            for (int s = 0; s < 2 && !c->dead; ++s)
                if (!c->flow[s].blocked) c->dead = !flush(c, s, now);
            if (c->dead || (c->flow[0].write_closed && c->flow[1].write_closed)) {
                close_conn(c);
                continue;
            }
            arm(c);
        }
    }
}
