// Reading a page written in markdown, such as the README, as its reader
// does: the sections under their headings, each with the lines of its code
// blocks, its prose, and the Debian packages its "apt-get install" names.
#ifndef STEADYLOAD_TESTS_README_SECTIONS_H
#define STEADYLOAD_TESTS_README_SECTIONS_H

#include <string>
#include <vector>

// What a section of a page gives a reader: the lines of its code
// blocks, the text around them, and the packages its "apt-get install"
// names.
struct section {
	std::vector<std::string> commands;
	std::string prose;
	std::vector<std::string> packages;
};

// The section under the heading `title`, of any level, up to the next
// heading. A test failure is recorded where there is no such section, or
// where it names its packages twice.
section find_section(const std::string &markdown, const std::string &title);

// The inline code spans of markdown text, `like this`.
std::vector<std::string> code_spans(const std::string &text);

// The words of a text, split at blanks.
std::vector<std::string> words(const std::string &text);

// The line as root runs it: the README writes sudo for the reader who is
// not, at the start of a command.
std::string without_sudo(const std::string &line);

// Whether a code span names an installed file: bin/..., lib/... or share/...
bool names_installed_file(const std::string &span);

#endif
