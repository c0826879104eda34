// Many generated argument texts, each run through the real binary and judged
// against a small model of the command-line rules: every text gets exactly
// the line and status the rules give it.
#include "program.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr unsigned seed = 20261218;
constexpr int rate_texts = 6000;
constexpr int increment_texts = 4000;

// Under a sanitizer a run costs several times as much, and a tenth of the
// texts still brings each kind that generate() makes about a hundred
// times: the same paths through the reading of the arguments.
int texts_to_try(int texts)
{
	return sanitizer().empty() ? texts : texts / 10;
}

// The rules as a user reads them: blanks, a sign, digits up to the first
// non-digit; no number is 0; a value beyond the 32-bit range stays beyond.
long long model_number(const std::string &text)
{
	size_t i = 0;
	while (i < text.size() && std::string(" \t\n\v\f\r").find(text[i]) != std::string::npos)
		i++;
	const bool negative = i < text.size() && text[i] == '-';
	if (i < text.size() && (text[i] == '-' || text[i] == '+'))
		i++;
	long long value = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
		value = std::min(value * 10 + (text[i] - '0'), 10LL * INT_MAX);
	return negative ? -value : value;
}

std::string generate(std::mt19937 &random)
{
	static const std::vector<std::string> bounds = {"0",
	                                                "1",
	                                                "2",
	                                                "98",
	                                                "99",
	                                                "100",
	                                                "101",
	                                                "-1",
	                                                "-19",
	                                                "-20",
	                                                "-21",
	                                                "18",
	                                                "19",
	                                                "20",
	                                                "2147483647",
	                                                "2147483648",
	                                                "-2147483648",
	                                                "-2147483649",
	                                                "4294967295",
	                                                "4294967296",
	                                                "4294967297",
	                                                "4294967346",
	                                                "4294967276",
	                                                "-4294967295",
	                                                "9223372036854775807",
	                                                "9223372036854775808",
	                                                "18446744073709551616",
	                                                "007",
	                                                "00000000000000000000099"};
	static const std::vector<std::string> blanks = {" ", "\t", "\n", "\v", "\f", "\r"};
	static const std::string letters = "abcxyzXE.e,_ ";
	auto pick = [&random](size_t count) {
		return std::uniform_int_distribution<size_t>(0, count - 1)(random);
	};

	std::string text;
	for (size_t n = pick(3) == 0 ? pick(4) : 0; n > 0; n--)
		text += blanks[pick(blanks.size())];
	switch (pick(6)) {
	case 0:
		text += bounds[pick(bounds.size())];
		break;
	case 1:
		text += "+-"[pick(2)];
		text += bounds[pick(bounds.size())];
		break;
	case 2: // a long run of digits
		for (size_t n = 10 + pick(40); n > 0; n--)
			text += static_cast<char>('0' + pick(10));
		break;
	case 3: // bytes from anywhere but NUL, which no argument can hold
		for (size_t n = 1 + pick(12); n > 0; n--)
			text += static_cast<char>(1 + pick(255));
		break;
	case 4: // a very long text
		text += std::string(1000 + pick(9000), "7 a"[pick(3)]);
		break;
	default:
		if (pick(2) == 0)
			text += "+-"[pick(2)];
		for (size_t n = pick(4); n > 0; n--)
			text += static_cast<char>('0' + pick(10));
		break;
	}
	for (size_t n = pick(2) == 0 ? pick(4) : 0; n > 0; n--)
		text += pick(3) == 0 ? static_cast<char>(128 + pick(128)) : letters[pick(letters.size())];
	return text;
}

struct judged_run {
	command argv;
	std::string text;
	int status;
	std::string line;
};

std::string escaped(const std::string &text)
{
	std::string shown;
	for (const char c : text.substr(0, 60)) {
		const auto byte = static_cast<unsigned char>(c);
		if (byte >= 0x20 && byte < 0x7f) {
			shown += c;
		} else {
			shown += "\\x";
			shown += "0123456789abcdef"[byte >> 4];
			shown += "0123456789abcdef"[byte & 0xf];
		}
	}
	return text.size() > 60 ? shown + "..." : shown;
}

std::vector<judged_run> judged_runs()
{
	// An unprivileged user answers a valid negative increment at once with
	// the permission line; prlimit keeps any allowance to raise priority away.
	const command unprivileged =
	        (is_root() ? as_user(unused_uid(30)) : command{}) + command{"prlimit", "--nice=0"};
	// The argument checks end before the program's one allocation, and the
	// table tests check each of those exits for leaks; the check costs more
	// than the run. The permission line keeps its leak check here.
	const command quick = without_leak_check();
	const command program{is_root() ? reachable_binary() : binary()};

	// The same texts every run, so a failure can be run again.
	std::mt19937 random(seed); // NOLINT(cert-msc32-c,cert-msc51-cpp)
	std::vector<judged_run> runs;
	for (int i = 0; i < texts_to_try(rate_texts); i++) {
		const std::string text = generate(random);
		const long long value = model_number(text);
		const bool valid = value >= 1 && value <= 99;
		// An invalid increment keeps each run short: it answers exactly when the rate passed.
		runs.push_back({quick + program + command{text, "20"}, text, 1,
		                valid ? "nice value invalid!\n" : "cpu rate invalid!\n"});
	}
	for (int i = 0; i < texts_to_try(increment_texts); i++) {
		const std::string text = generate(random);
		const long long value = model_number(text);
		if (value < -20 || value > 19)
			runs.push_back(
			        {quick + program + command{"30", text}, text, 1, "nice value invalid!\n"});
		else if (value < 0)
			runs.push_back(
			        {unprivileged + program + command{"30", text}, text, 1,
			         "set nice value failed, errno: 1, err info: Operation not permitted\n"});
		else
			runs.push_back({unprivileged + faked_time(100000000) + program + command{"30", text},
			                text, 0, ""});
	}
	return runs;
}

std::string judge(const judged_run &expected, const outcome &result)
{
	if (result.status == expected.status && result.out == expected.line && result.err.empty())
		return "";
	const bool is_increment = expected.argv.back() == expected.text;
	return "\"" + escaped(expected.text) + "\" as argument " + (is_increment ? "2" : "1") + ": status " +
	       std::to_string(result.status) + ", output \"" + escaped(result.out) + "\", errors \"" +
	       escaped(result.err) + "\"; expected \"" + escaped(expected.line) + "\"";
}

// Runs them all, many at a time, and returns what was judged wrong.
std::vector<std::string> wrong_answers(const std::vector<judged_run> &runs)
{
	std::atomic<size_t> next{0};
	std::mutex failures_lock;
	std::vector<std::string> failures;
	std::vector<std::thread> runners;
	for (unsigned t = 0; t < std::max(2U, 2 * std::thread::hardware_concurrency()); t++) {
		runners.emplace_back([&] {
			for (size_t i = next++; i < runs.size(); i = next++) {
				const std::string failure = judge(runs[i], run(runs[i].argv));
				if (!failure.empty()) {
					const std::lock_guard<std::mutex> hold(failures_lock);
					failures.push_back(failure);
				}
			}
		});
	}
	for (std::thread &runner : runners)
		runner.join();
	return failures;
}

TEST(generated_arguments, every_text_gets_the_line_the_rules_give)
{
	const std::vector<judged_run> runs = judged_runs();
	const std::vector<std::string> failures = wrong_answers(runs);

	std::cout << "tried " << runs.size() << " argument texts (seed " << seed << "), " << failures.size()
	          << " judged wrong\n";
	RecordProperty("texts_tried", static_cast<int>(runs.size()));
	for (size_t i = 0; i < std::min<size_t>(failures.size(), 20); i++)
		ADD_FAILURE() << failures[i];
	EXPECT_TRUE(failures.empty());
}

} // namespace
