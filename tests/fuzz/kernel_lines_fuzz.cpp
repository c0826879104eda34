// The line reader on any file: it returns, in order, every line that fits
// its buffer and passes over the others, and reads nothing out of bounds.
#include "kernel_lines.h"
#include "kernel_tree.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The longest line the buffer holds, without its line feed.
constexpr std::size_t longest = sizeof line_reader::buffer - 2;

// The line that starts at `from` as the reader gives it, a line being seen
// up to a NUL byte in it; false when it is too long to be given.
bool expected_line(const std::string &text, std::size_t from, std::size_t *end, std::string *line)
{
	*end = text.find('\n', from);
	if (*end == std::string::npos)
		*end = text.size();
	if (*end - from > longest)
		return false;
	*line = text.substr(from, *end - from);
	const std::size_t nul = line->find('\0');
	if (nul != std::string::npos)
		line->resize(nul);
	return true;
}

std::unique_ptr<kernel_tree> tree;

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
	tree = std::make_unique<kernel_tree>("fuzz-lines");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	tree->write("file", text);
	line_reader reader;
	if (!open_lines(tree->at("file").c_str(), &reader))
		std::abort();
	char *line = nullptr;
	for (std::size_t from = 0, end = 0; from < text.size(); from = end + 1) {
		std::string expected;
		if (!expected_line(text, from, &end, &expected))
			continue;
		if (!next_line(&reader, &line) || expected != line)
			std::abort();
	}
	if (next_line(&reader, &line) || reader.failed)
		std::abort();
	close_lines(&reader);
	return 0;
}
