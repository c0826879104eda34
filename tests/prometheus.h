// Prometheus scraping node-exporter, as a user's dashboard reads a machine:
// Debian's two programs, started on free loopback ports of the test's own
// with a configuration in a scratch folder, and asked PromQL through the
// HTTP API. The machine's own services, if any, on the default ports, are
// left alone.
#ifndef STEADYLOAD_TESTS_PROMETHEUS_H
#define STEADYLOAD_TESTS_PROMETHEUS_H

#include <map>
#include <string>

#include <sys/types.h>

class scraped_node {
public:
	// Starts both, scraping every `scrape_seconds`; fails the test where
	// either program is missing (scripts/test installs them).
	explicit scraped_node(int scrape_seconds);
	scraped_node(const scraped_node &) = delete;
	scraped_node &operator=(const scraped_node &) = delete;
	// Ends both and removes the folder, whatever the test's outcome.
	~scraped_node();
	// Waits until Prometheus has stored a scrape of node-exporter; false
	// when none came within `timeout_seconds`.
	bool wait_for_first_scrape(double timeout_seconds) const;
	// The value of each series that `promql` gives at `unix_time`, by its
	// `cpu` label, from Prometheus's /api/v1/query; series without the
	// label are left out. Empty when the query failed or found nothing.
	std::map<int, double> by_cpu(const std::string &promql, double unix_time) const;
	// The answer's text, for a failure's message.
	std::string answer(const std::string &promql, double unix_time) const;
	// What the two programs wrote, for a failure's message.
	std::string logs() const;

private:
	std::string folder;
	int exporter_port = 0;
	int prometheus_port = 0;
	pid_t exporter = -1;
	pid_t prometheus = -1;
};

// The wall-clock time, in seconds since the epoch, that Prometheus's
// queries are asked at.
double unix_seconds();

#endif
