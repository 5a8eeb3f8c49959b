// SPDX-License-Identifier: Apache-2.0
// The physical limit of a transfer on this machine: copies a file to another
// file through one loopback TCP connection, the way an FTP download moves it
// (the sender hands the file to the kernel with sendfile, as vsftpd does; the
// receiver reads the socket and writes the file), and prints
//   BYTES SECONDS BYTES_PER_SECOND
// on one line. `loopback_copy free-port` prints a loopback port that was free
// a moment ago, for the benchmark script's server.
//
// Plain POSIX on purpose: nothing of the project's own layers is measured here.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

int Fail(const char *what)
{
    std::fprintf(stderr, "loopback_copy: %s: %s\n", what, std::strerror(errno));
    return 1;
}

double Now()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A listening socket on 127.0.0.1 with a port the kernel picked.
int ListenLoopback(unsigned short *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Child side: connect and send the whole file.
int Send(const char *path, unsigned short port)
{
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Fail(path);
    struct stat st
    {
    };
    if (::fstat(in, &st) != 0)
        return Fail(path);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Fail("socket");
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return Fail("connect");
    off_t offset = 0;
    while (offset < st.st_size) {
        const ssize_t n = ::sendfile(s, in, &offset, size_t(st.st_size - offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail("sendfile");
    }
    ::close(s);
    ::close(in);
    return 0;
}

int Copy(const char *source, const char *target)
{
    unsigned short port = 0;
    const int listener = ListenLoopback(&port);
    if (listener < 0)
        return Fail("listen on 127.0.0.1");
    const int out = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return Fail(target);

    const double start = Now();
    const pid_t child = ::fork();
    if (child < 0)
        return Fail("fork");
    if (child == 0) {
        ::close(listener);
        ::close(out);
        _exit(Send(source, port));
    }
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0)
        return Fail("accept");
    ::close(listener);

    std::vector<char> buffer(1 << 20);
    long long total = 0;
    while (true) {
        const ssize_t n = ::read(s, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Fail("read");
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return Fail(target);
            done += w;
        }
        total += n;
    }
    ::close(s);
    if (::close(out) != 0)
        return Fail(target);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    const double seconds = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "loopback_copy: the sending side failed\n");
        return 1;
    }
    std::printf("%lld %.6f %.0f\n", total, seconds, seconds > 0 ? double(total) / seconds : 0.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "free-port") == 0) {
        unsigned short port = 0;
        const int fd = ListenLoopback(&port);
        if (fd < 0)
            return Fail("listen on 127.0.0.1");
        ::close(fd);
        std::printf("%u\n", unsigned(port));
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: loopback_copy SOURCE TARGET | loopback_copy free-port\n");
        return 2;
    }
    return Copy(argv[1], argv[2]);
}
