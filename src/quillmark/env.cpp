// Reading an environment variable the way the job always has: run `env` and search what it
// prints. Holds the command runner (spawn, drain both pipes together, wait) and the search.
#include "quillmark/env.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "quillmark/owned_fd.h"
#include "quillmark/utf8.h"

extern char** environ;

namespace quillmark {
namespace {

struct owned_pipe {
    owned_fd read_end;
    owned_fd write_end;
};

[[noreturn]] void throw_os_error(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(),
                            what + " (errno " + std::to_string(error) + ")");
}

// Close-on-exec, so that no end of it reaches the child except where it is duplicated onto
// the child's standard streams.
void open_pipe(owned_pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, "cannot create a pipe");
    p.read_end.fd = fds[0];
    p.write_end.fd = fds[1];
}

struct spawn_actions {
    posix_spawn_file_actions_t actions;
    spawn_actions() {
        if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
            throw_os_error(e, "cannot prepare to start a program");
        }
    }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts `argv` with the three pipes as its standard streams and every other descriptor
// closed. posix_spawnp searches PATH as execvp does and hands back exec's errno itself.
pid_t spawn(const std::vector<std::string>& argv, const owned_pipe& in, const owned_pipe& out,
            const owned_pipe& err) {
    spawn_actions sa;
    int e = posix_spawn_file_actions_adddup2(&sa.actions, in.read_end.fd, STDIN_FILENO);
    if (e == 0) e = posix_spawn_file_actions_adddup2(&sa.actions, out.write_end.fd, STDOUT_FILENO);
    if (e == 0) e = posix_spawn_file_actions_adddup2(&sa.actions, err.write_end.fd, STDERR_FILENO);
    // Descriptors that other code opened without close-on-exec are no business of the child.
    if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&sa.actions, STDERR_FILENO + 1);
    if (e != 0) throw_os_error(e, "cannot prepare to start \"" + argv.front() + "\"");

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    e = posix_spawnp(&pid, args.front(), &sa.actions, nullptr, args.data(), environ);
    if (e != 0) throw_os_error(e, "cannot start \"" + argv.front() + "\"");
    return pid;
}

// Reads both pipes to their ends at the same time, so that a child that fills one of them
// while we wait on the other cannot block us both.
void drain(owned_fd& out_fd, owned_fd& err_fd, std::string& out, std::string& err) {
    std::vector<char> buffer(1 << 16);  // off the stack, which a stack limit may make small
    owned_fd* fds[2] = {&out_fd, &err_fd};
    std::string* texts[2] = {&out, &err};
    while (out_fd.fd >= 0 || err_fd.fd >= 0) {
        pollfd polled[2];
        for (int i = 0; i < 2; ++i) polled[i] = pollfd{fds[i]->fd, POLLIN, 0};  // -1 is skipped
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "cannot wait for the output of a program");
        }
        for (int i = 0; i < 2; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            const ssize_t n = ::read(polled[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                texts[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                throw_os_error(errno, "cannot read the output of a program");
            }
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_os_error(errno, "cannot wait for a program to end");
    }
    return status;
}

}  // namespace

command_output run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("run_command needs a program name");
    owned_pipe in, out, err;
    open_pipe(in);
    open_pipe(out);
    open_pipe(err);
    const pid_t pid = spawn(argv, in, out, err);

    // Our copies of the child's ends go at once: closing the input's write end gives the child
    // end of input straight away, and the output pipes reach their end when the child exits.
    in.read_end.reset();
    in.write_end.reset();
    out.write_end.reset();
    err.write_end.reset();

    command_output result;
    std::string raw_out;
    try {
        drain(out.read_end, err.read_end, raw_out, result.err);
    } catch (...) {
        // Closing our ends lets a child that still writes end on SIGPIPE, so it can be reaped.
        out.read_end.reset();
        err.read_end.reset();
        try {
            wait_for(pid);
        } catch (...) {
        }
        throw;
    }
    result.exit_status = wait_for(pid);
    result.out = decode_utf8(raw_out);
    return result;
}

std::optional<std::string> find_env_value(std::string_view env_output, std::string_view name) {
    // Candidate line starts in output order: the very start, then the character after each
    // line feed. This is the first match of "(^|\n)NAME=([^=\n]*)\n" with NAME taken literally.
    for (std::size_t start = 0; start <= env_output.size();) {
        std::string_view line = env_output.substr(start);
        if (line.substr(0, name.size()) == name && line.substr(name.size(), 1) == "=") {
            const std::string_view rest = line.substr(name.size() + 1);
            const std::size_t stop = rest.find_first_of("=\n");
            if (stop != std::string_view::npos && rest[stop] == '\n') {
                return std::string(rest.substr(0, stop));
            }
        }
        const std::size_t feed = env_output.find('\n', start);
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return std::nullopt;
}

std::optional<std::string> get_from_env(std::string_view name) {
    return find_env_value(run_command({"env"}).out, name);
}

}  // namespace quillmark
