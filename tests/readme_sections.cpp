// Sections of a markdown README, read by their headings.
#include "readme_sections.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

std::string trimmed(const std::string &text)
{
	const std::size_t first = text.find_first_not_of(" \t");
	if (first == std::string::npos)
		return "";
	return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// What the "apt-get install ..." in the text of section `title` names.
std::vector<std::string> named_packages(const std::string &prose, const std::string &title)
{
	std::vector<std::string> packages;
	for (const std::string &span : code_spans(prose)) {
		std::vector<std::string> named = words(span);
		if (!named.empty() && named[0] == "sudo")
			named.erase(named.begin());
		if (named.size() < 2 || named[0] != "apt-get" || named[1] != "install")
			continue;
		EXPECT_TRUE(packages.empty()) << "\"" << title << "\" names its packages twice";
		for (std::size_t i = 2; i < named.size(); i++)
			if (named[i][0] != '-')
				packages.push_back(named[i]);
	}
	return packages;
}

} // namespace

// The inline code spans of markdown text, `like this`.
std::vector<std::string> code_spans(const std::string &text)
{
	std::vector<std::string> spans;
	for (std::size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
		const std::size_t close = text.find('`', open + 1);
		if (close == std::string::npos)
			break;
		spans.push_back(text.substr(open + 1, close - open - 1));
		open = close + 1;
	}
	return spans;
}

std::vector<std::string> words(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> found;
	for (std::string word; in >> word;)
		found.push_back(word);
	return found;
}

// The section under the heading `title`, of any level, up to the next
// heading. Code is a fenced block, or lines indented by four spaces after a
// blank line; the prose is joined into one line, since a code span may be
// broken across two.
section find_section(const std::string &markdown, const std::string &title)
{
	section found;
	std::istringstream lines(markdown);
	bool in_section = false;
	bool fenced = false;
	bool indented = false;
	bool after_blank = true;
	bool seen = false;
	for (std::string line; std::getline(lines, line);) {
		const bool blank = trimmed(line).empty();
		if (line.rfind("```", 0) == 0) {
			fenced = !fenced;
			continue;
		}
		const bool code = fenced || (line.rfind("    ", 0) == 0 && (indented || after_blank));
		if (code) {
			indented = !fenced;
			if (in_section && !blank)
				found.commands.push_back(trimmed(line));
		} else if (line.rfind('#', 0) == 0) {
			in_section = trimmed(line.substr(line.find_first_not_of('#'))) == title;
			seen = seen || in_section;
			indented = false;
		} else {
			// A blank line does not end an indented block; text does.
			indented = indented && blank;
			if (in_section)
				found.prose += line + " ";
		}
		after_blank = blank;
	}
	if (!seen)
		ADD_FAILURE() << "the page has no section \"" << title << "\"";
	found.packages = named_packages(found.prose, title);
	return found;
}

// The line as root runs it: the README writes sudo for the reader who is
// not, at the start of a command.
std::string without_sudo(const std::string &line)
{
	std::string kept;
	bool command_start = true;
	for (std::size_t i = 0; i < line.size(); i++) {
		if (command_start && line.compare(i, 5, "sudo ") == 0) {
			// The loop's step takes it past the last blank after the word.
			i += 4;
			while (i + 1 < line.size() && line[i + 1] == ' ')
				i++;
			continue;
		}
		kept += line[i];
		if (line[i] == ';' || line[i] == '&' || line[i] == '|' || line[i] == '(')
			command_start = true;
		else if (line[i] != ' ')
			command_start = false;
	}
	return kept;
}

// Whether a code span names an installed file: bin/..., lib/... or share/...
bool names_installed_file(const std::string &span)
{
	// Up to and with the first slash; empty where there is none.
	const std::string folder = span.substr(0, span.find('/') + 1);
	return (folder == "bin/" || folder == "lib/" || folder == "share/") && span.size() > folder.size() &&
	       span.find(' ') == std::string::npos;
}
