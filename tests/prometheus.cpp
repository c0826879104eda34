#include "prometheus.h"

#include "program.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

sockaddr_in loopback(int port)
{
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return address;
}

// A loopback port that nothing listens on now: the kernel's pick of an
// ephemeral one, let go at once for the program to take. The defaults,
// 9090 and 9100, where the machine's own services listen, are never picked.
int free_port()
{
	const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (probe == -1)
		fail("socket");
	sockaddr_in address = loopback(0);
	socklen_t length = sizeof address;
	if (bind(probe, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
	    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
		close(probe);
		fail("bind to a free loopback port");
	}
	close(probe);
	return ntohs(address.sin_port);
}

std::string url_encoded(const std::string &text)
{
	std::string encoded;
	for (const unsigned char c : text) {
		if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
			encoded += static_cast<char>(c);
		} else {
			char escape[4];
			(void)std::snprintf(escape, sizeof escape, "%%%02X", c);
			encoded += escape;
		}
	}
	return encoded;
}

// The body of an HTTP GET of `target` on a loopback port, or "" when the
// request failed or was refused; an HTTP/1.0 connection ends with the answer.
std::string http_get(int port, const std::string &target)
{
	const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (connection == -1)
		return "";
	const timeval patience{5, 0};
	setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
	setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
	const sockaddr_in address = loopback(port);
	std::string reply;
	if (connect(connection, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
		const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
		if (send(connection, request.data(), request.size(), MSG_NOSIGNAL) ==
		    static_cast<ssize_t>(request.size())) {
			char buffer[4096];
			ssize_t got = 0;
			while ((got = recv(connection, buffer, sizeof buffer, 0)) > 0)
				reply.append(buffer, static_cast<size_t>(got));
		}
	}
	close(connection);
	// "HTTP/1.0 200 OK": the server answers in the request's version.
	const size_t body = reply.find("\r\n\r\n");
	return reply.rfind("HTTP/1.", 0) == 0 && reply.compare(8, 5, " 200 ") == 0 &&
	                       body != std::string::npos
	               ? reply.substr(body + 4)
	               : "";
}

// Runs a program with its standard error appended to `log`, where a failure
// can show it; terminate() ends the program itself, which the shell became.
// The kernel kills it when the test's thread ends, killed at its timeout
// too, before the destructor could.
pid_t start_logged(const command &argv, const std::string &log)
{
	return start(command{"setpriv", "--pdeathsig", "KILL", "sh", "-c", "exec \"$@\" 2>>\"$0\"", log} +
	             argv);
}

void stop(pid_t pid)
{
	if (pid > 0) {
		terminate(pid);
		finish(pid);
	}
}

} // namespace

double unix_seconds()
{
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

scraped_node::scraped_node(int scrape_seconds)
{
	for (const char *program : {"prometheus", "prometheus-node-exporter"}) {
		if (run({"sh", "-c", std::string("command -v ") + program}).status != 0)
			fail(std::string(program) + " is missing: scripts/test installs it");
	}
	char scratch[] = "/tmp/steadyload-test-prometheus-XXXXXX";
	if (mkdtemp(scratch) == nullptr)
		fail("mkdtemp");
	folder = scratch;
	exporter_port = free_port();
	prometheus_port = free_port();
	// The processor counters alone: the other collectors' work would land
	// on the processors that the test reads.
	exporter =
	        start_logged({"prometheus-node-exporter", "--collector.disable-defaults", "--collector.cpu",
	                      "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port)},
	                     folder + "/node-exporter.log");
	const std::string interval = std::to_string(scrape_seconds) + "s";
	{
		std::ofstream configuration(folder + "/prometheus.yml");
		configuration << "global:\n  scrape_interval: " << interval
		              << "\n  scrape_timeout: " << interval << "\n  evaluation_interval: " << interval
		              << "\n"
		              << "scrape_configs:\n  - job_name: node\n    static_configs:\n"
		              << "      - targets: ['127.0.0.1:" << exporter_port << "']\n";
		if (!configuration)
			fail("writing " + folder + "/prometheus.yml");
	}
	prometheus = start_logged({"prometheus", "--config.file=" + folder + "/prometheus.yml",
	                           "--storage.tsdb.path=" + folder + "/data",
	                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port),
	                           "--log.level=warn"},
	                          folder + "/prometheus.log");
}

scraped_node::~scraped_node()
{
	stop(prometheus);
	stop(exporter);
	std::error_code ignored;
	fs::remove_all(folder, ignored);
}

bool scraped_node::wait_for_first_scrape(double timeout_seconds) const
{
	const double deadline = now_seconds() + timeout_seconds;
	while (now_seconds() < deadline) {
		const auto up = by_cpu("max by (cpu) (node_cpu_seconds_total)", unix_seconds());
		if (!up.empty())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
	return false;
}

std::string scraped_node::answer(const std::string &promql, double unix_time) const
{
	char time_text[32];
	(void)std::snprintf(time_text, sizeof time_text, "%.3f", unix_time);
	return http_get(prometheus_port,
	                "/api/v1/query?query=" + url_encoded(promql) + "&time=" + std::string(time_text));
}

std::map<int, double> scraped_node::by_cpu(const std::string &promql, double unix_time) const
{
	// {"status":"success","data":{"resultType":"vector","result":[
	//   {"metric":{"cpu":"0",...},"value":[1766260000.5,"0.3"]},...]}}
	const std::string text = answer(promql, unix_time);
	std::map<int, double> values;
	if (text.find("\"status\":\"success\"") == std::string::npos)
		return values;
	size_t at = 0;
	while ((at = text.find("\"metric\":{", at)) != std::string::npos) {
		const size_t labels_end = text.find('}', at);
		const size_t value = text.find("\"value\":[", at);
		if (labels_end == std::string::npos || value == std::string::npos)
			break;
		const std::string labels = text.substr(at, labels_end - at);
		at = labels_end;
		const size_t cpu = labels.find("\"cpu\":\"");
		const size_t figure = text.find(",\"", value);
		if (cpu == std::string::npos || figure == std::string::npos)
			continue;
		values[static_cast<int>(std::strtol(labels.c_str() + cpu + 7, nullptr, 10))] =
		        std::strtod(text.c_str() + figure + 2, nullptr);
	}
	return values;
}

std::string scraped_node::logs() const
{
	return "node-exporter: " + read_file(folder + "/node-exporter.log") +
	       "\nprometheus: " + read_file(folder + "/prometheus.log");
}
