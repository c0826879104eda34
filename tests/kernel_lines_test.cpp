// The kernel file reader's lines, around the size of its buffer.
#include "kernel_lines.h"
#include "kernel_tree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The longest line the buffer holds, without its line feed.
constexpr std::size_t longest = sizeof line_reader::buffer - 2;

// Gives back what the reader makes of the text in a temporary file. A failure to open or to read
// shows up as an entry of its own, so the comparison with the expected lines catches it.
std::vector<std::string> lines_of(const std::string &text)
{
	const kernel_tree tree("kernel-lines");
	tree.write("file", text);
	line_reader reader;
	std::vector<std::string> lines;
	if (!open_lines(tree.at("file").c_str(), &reader))
		return {"not opened"};
	char *line = nullptr;
	// Each line is copied into its own string before the next call, so the list does not depend on
	// the reader's buffer.
	while (next_line(&reader, &line))
		lines.emplace_back(line);
	// The loop ends at a failure as well as at the end of the file; the flag tells them apart.
	if (reader.failed)
		lines.emplace_back("failed");
	close_lines(&reader);
	return lines;
}

struct lines_case {
	std::string label;
	std::string text;
	std::vector<std::string> lines;
};

TEST(kernel_lines, are_read_whole_and_a_line_too_long_is_passed_over)
{
	// With a feed and a terminating null this fills the buffer exactly, so one more byte makes the
	// line too long. The "b" after such a line shows that reading resumes at the next line, with
	// no leftover piece in between.
	const std::string full(longest, 'x');
	for (const lines_case &c : {
	             lines_case{"each ends with a feed", "a\nb\n", {"a", "b"}},
	             lines_case{"the last without a feed", "a\nb", {"a", "b"}},
	             lines_case{"an empty one", "a\n\nb\n", {"a", "", "b"}},
	             lines_case{"none", "", {}},
	             lines_case{"the longest one held", full + "\nb\n", {full, "b"}},
	             lines_case{"the longest one last without a feed", "a\n" + full, {"a", full}},
	             lines_case{"one byte longer", full + "y\nb\n", {"b"}},
	             lines_case{"one byte longer last without a feed", "a\n" + full + "y", {"a"}},
	             lines_case{"several buffers long", std::string(30000, 'z') + "\nb", {"b"}},
	     }) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(lines_of(c.text), c.lines);
	}
}

TEST(kernel_lines, a_file_that_is_not_there_is_not_opened)
{
	line_reader reader;
	EXPECT_FALSE(open_lines("/nonexistent/steadyload-test", &reader));
}

} // namespace
