// A socket of the test's own in systemd's place, to which the program sends
// its notifications: a datagram socket at a path in a fresh folder or under
// an abstract name, or, to refuse every message, a stream socket at a path.
#ifndef STEADYLOAD_TESTS_NOTIFY_LISTENER_H
#define STEADYLOAD_TESTS_NOTIFY_LISTENER_H

#include <ostream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

struct notice {
	std::string text;
	double at; // now_seconds() when it arrived
};

enum class socket_kind { path, abstract };

// "path" or "abstract", for the tests' names and messages.
const char *kind_name(socket_kind kind);
void PrintTo(socket_kind kind, std::ostream *out);

class listener {
public:
	// Throws where the socket cannot be made.
	explicit listener(socket_kind kind, int type = SOCK_DGRAM);
	listener(const listener &) = delete;
	listener &operator=(const listener &) = delete;
	~listener();
	// What NOTIFY_SOCKET names it by.
	const std::string &notify_socket() const;
	// The next message, or one with an empty text where none came in time.
	notice next(double timeout_seconds) const;
	// The messages up to `last` and it, or all until the timeout where it
	// did not come.
	std::vector<notice> until(const std::string &last, double timeout_seconds) const;

private:
	std::string folder;
	std::string name;
	sockaddr_un address{};
	int socket_fd = -1;
};

// The messages' texts, a line each.
std::string texts(const std::vector<notice> &messages);

#endif
