// The guest's command channel and qemu's monitor, from the host's side.
#include "guest.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A digit's place in this string is its value: base64() indexes it and unbase64() takes the
// distance from its start, so the order must not change.
const char *const base64_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string &text)
{
	std::string coded;
	unsigned bits = 0;
	int count = 0;
	for (const unsigned char c : text) {
		// Bits already coded are shifted out at the top or masked off with 63, so `bits` never
		// needs clearing; only its low `count` bits are still pending.
		bits = (bits << 8) | c;
		count += 8;
		while (count >= 6) {
			count -= 6;
			coded += base64_digits[(bits >> count) & 63];
		}
	}
	// Pads the last 2 or 4 bits with zeros to a whole digit. "A" (65) gives 16, "Q", and leaves
	// the bits 01, which become 16 again: "QQ", then "QQ==".
	if (count > 0)
		coded += base64_digits[(bits << (6 - count)) & 63];
	while (coded.size() % 4 != 0)
		coded += '=';
	return coded;
}

std::string unbase64(const std::string &coded)
{
	std::string text;
	unsigned bits = 0;
	int count = 0;
	for (const char c : coded) {
		const char *digit = std::strchr(base64_digits, c);
		// strchr also finds the string's terminator, so NUL needs its own test. Padding and other
		// characters outside the alphabet are passed over.
		if (c == '\0' || digit == nullptr)
			continue;
		bits = (bits << 6) | static_cast<unsigned>(digit - base64_digits);
		count += 6;
		// For "QQ==" the two digits make 1040 with 12 bits; shifting by 4 gives 65, "A", and the 4
		// padding bits left over are never emitted.
		if (count >= 8) {
			count -= 8;
			text += static_cast<char>((bits >> count) & 255);
		}
	}
	return text;
}

// Reads from `fd` until `text` holds a whole line that `wanted` takes, or
// the deadline passes; gives that line, or "".
template <typename predicate>
std::string line_until(int fd, std::string &text, predicate wanted, double deadline)
{
	for (;;) {
		// Unwanted lines are dropped, while what follows the wanted one stays in `text`, so a
		// caller that reads on must pass the same string again.
		for (size_t end; (end = text.find('\n')) != std::string::npos;) {
			std::string line = text.substr(0, end);
			text.erase(0, end + 1);
			if (wanted(line))
				return line;
		}
		const double left = deadline - now_seconds();
		if (left <= 0)
			return "";
		// The added millisecond keeps a remainder below 1 ms from becoming a zero timeout, which
		// would spin until the deadline.
		pollfd ready{fd, POLLIN, 0};
		if (poll(&ready, 1, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR)
			return "";
		char buffer[65536];
		const ssize_t got = read(fd, buffer, sizeof buffer);
		if (got == 0)
			return "";
		if (got > 0)
			text.append(buffer, static_cast<size_t>(got));
	}
}

} // namespace

std::string guest_folder()
{
	return std::string(STEADYLOAD_BUILD_DIR) + "/guest";
}

// qemu holds both named pipes open for reading and writing, so neither
// open blocks, and an answer that a test killed at its timeout never read
// is skipped by the next one by its id.
outcome in_guest(const std::string &script, double timeout_seconds)
{
	static unsigned serial = 0;
	const std::string id = std::to_string(getpid()) + "-" + std::to_string(++serial);
	const double begun = now_seconds();
	outcome answer{-1, "", "", 0};
	// Opened before the command is sent. Being non-blocking, a read after a poll that timed out
	// returns -1, and line_until() gets back to its deadline check.
	const int out = open((guest_folder() + "/commands.out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (out == -1) {
		answer.err = "cannot open the guest's answers: " + std::string(std::strerror(errno));
		return answer;
	}
	const int in = open((guest_folder() + "/commands.in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (in == -1) {
		answer.err = "cannot open the guest's commands: " + std::string(std::strerror(errno));
		close(out);
		return answer;
	}
	// Base64 holds no space or line feed, so a script of many lines still travels as one line with
	// one separator.
	const std::string line = id + " " + base64(script) + "\n";
	const ssize_t written = write(in, line.data(), line.size());
	close(in);
	if (written != static_cast<ssize_t>(line.size())) {
		answer.err = "cannot send the guest a command";
		close(out);
		return answer;
	}
	std::string text;
	// The space after the id matters: without it "812-1" would also match the answer to "812-10".
	const std::string reply = line_until(
	        out, text, [&](const std::string &l) { return l.rfind(id + " ", 0) == 0; },
	        begun + timeout_seconds);
	close(out);
	answer.seconds = now_seconds() - begun;
	if (reply.empty()) {
		answer.err = "no answer from the guest in " + std::to_string(timeout_seconds) + " s";
		return answer;
	}
	// For "812-3 0 aGk=" the status starts at 6 and the space after it is at 7, giving status 0
	// and output "hi". Without a second space, substr stops at the end of the reply and `out`
	// stays empty.
	const size_t status_at = id.size() + 1;
	const size_t output_at = reply.find(' ', status_at);
	answer.status = std::stoi(reply.substr(status_at, output_at - status_at));
	if (output_at != std::string::npos)
		answer.out = unbase64(reply.substr(output_at + 1));
	return answer;
}

std::string qmp(const std::string &json)
{
	const int monitor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (monitor == -1)
		return "";
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	const std::string path = guest_folder() + "/qmp.sock";
	std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
	if (connect(monitor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		close(monitor);
		return "";
	}
	const double deadline = now_seconds() + 30;
	std::string text;
	// qemu may send event lines at any time; they hold neither key and are skipped.
	const auto answer = [](const std::string &l) {
		return l.find("\"return\"") != std::string::npos || l.find("\"error\"") != std::string::npos;
	};
	const auto greeting = [](const std::string &l) { return l.find("\"QMP\"") != std::string::npos; };
	const std::string capabilities = "{\"execute\": \"qmp_capabilities\"}\n";
	std::string reply;
	// QMP takes other commands only after its greeting and qmp_capabilities, so the order of this
	// chain is fixed; a step that fails leaves `reply` empty.
	if (!line_until(monitor, text, greeting, deadline).empty() &&
	    write(monitor, capabilities.data(), capabilities.size()) ==
	            static_cast<ssize_t>(capabilities.size()) &&
	    !line_until(monitor, text, answer, deadline).empty() &&
	    write(monitor, (json + "\n").data(), json.size() + 1) == static_cast<ssize_t>(json.size() + 1))
		reply = line_until(monitor, text, answer, deadline);
	close(monitor);
	return reply;
}

pid_t qemu_pid()
{
	const std::string text = read_file(guest_folder() + "/qemu.pid");
	if (text.empty())
		return 0;
	const pid_t pid = std::stoi(text);
	// A pid file can outlast its process and the number be reused, so the name is checked too. The
	// kernel cuts it to 15 characters, which still holds this prefix.
	const std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
	return name.rfind("qemu-system", 0) == 0 ? pid : 0;
}

std::vector<pid_t> vcpu_threads()
{
	const std::string reply = qmp("{\"execute\": \"query-cpus-fast\"}");
	std::vector<pid_t> threads;
	const std::regex thread_id("\"thread-id\": *([0-9]+), *\"props\"");
	// An empty reply from qmp() matches nothing and gives an empty list.
	for (std::sregex_iterator it(reply.begin(), reply.end(), thread_id), end; it != end; ++it)
		threads.push_back(std::stoi((*it)[1]));
	return threads;
}

bool qemu_on_own_processors()
{
	const pid_t pid = qemu_pid();
	if (pid == 0)
		return false;
	cpu_set_t own;
	if (sched_getaffinity(0, sizeof own, &own) != 0)
		return false;
	bool moved = true;
	std::error_code error;
	// Affinity belongs to each thread, so setting it for the pid alone would move just the main
	// thread. A failure is remembered, but the remaining threads are still tried.
	for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
	     !error && it != end; it.increment(error))
		if (sched_setaffinity(std::stoi(it->path().filename().string()), sizeof own, &own) != 0)
			moved = false;
	return moved && !error;
}
