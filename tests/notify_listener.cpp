// The tests' stand-in for systemd's notification socket.
#include "notify_listener.h"

#include "program.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <poll.h>
#include <unistd.h>

namespace fs = std::filesystem;

const char *kind_name(socket_kind kind)
{
	return kind == socket_kind::path ? "path" : "abstract";
}

void PrintTo(socket_kind kind, std::ostream *out)
{
	*out << kind_name(kind);
}

listener::listener(socket_kind kind, int type)
{
	char made[] = "/tmp/steadyload-test-notify-XXXXXX";
	if (mkdtemp(made) == nullptr)
		throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
	folder = made;
	address.sun_family = AF_UNIX;
	if (kind == socket_kind::path) {
		name = folder + "/notify";
		std::memcpy(address.sun_path, name.c_str(), name.size());
	} else {
		// Named after the folder, so that no two runs share it.
		name = "@" + folder;
		// The first byte of sun_path stays zero, which marks an abstract name on Linux; the "@" in
		// `name` is only its printable form.
		std::memcpy(address.sun_path + 1, folder.c_str(), folder.size());
	}
	socket_fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
	// The length ends with the name, as every byte counted belongs to an abstract name, trailing
	// zeros too. The "@" counts for the leading zero byte: a folder of 34 characters gives 35.
	const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
	if (socket_fd == -1 || bind(socket_fd, reinterpret_cast<sockaddr *>(&address), length) != 0)
		throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
	if (type == SOCK_STREAM && listen(socket_fd, 1) != 0)
		throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
}

listener::~listener()
{
	close(socket_fd);
	std::error_code ignored;
	// Closing a socket leaves its file behind, so the folder goes with what it holds; the error
	// code keeps remove_all() from throwing out of a destructor.
	fs::remove_all(folder, ignored);
}

const std::string &listener::notify_socket() const
{
	return name;
}

notice listener::next(double timeout_seconds) const
{
	pollfd ready{socket_fd, POLLIN, 0};
	// A timeout gives 0 and a failed poll -1; both return an empty text.
	if (poll(&ready, 1, static_cast<int>(timeout_seconds * 1000)) != 1)
		return {"", now_seconds()};
	char text[4096];
	// One call takes one datagram, cut at 4096 bytes. A failed or empty read looks like a timeout
	// to the caller.
	const ssize_t got = recv(socket_fd, text, sizeof text, 0);
	return {std::string(text, got > 0 ? static_cast<size_t>(got) : 0), now_seconds()};
}

std::vector<notice> listener::until(const std::string &last, double timeout_seconds) const
{
	std::vector<notice> got;
	const double deadline = now_seconds() + timeout_seconds;
	while (now_seconds() < deadline) {
		// All messages share one deadline: of 5 seconds, a first message after 2 leaves 3 for the
		// next.
		const notice message = next(deadline - now_seconds());
		if (message.text.empty())
			break;
		got.push_back(message);
		if (message.text == last)
			break;
	}
	return got;
}

std::string texts(const std::vector<notice> &messages)
{
	std::string all;
	for (const notice &message : messages)
		all += message.text + "\n";
	return all;
}
