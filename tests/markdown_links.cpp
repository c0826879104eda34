// Links and anchors of markdown pages, read as GitHub renders them.
#include "markdown_links.h"

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string whole_file(const fs::path &file)
{
	std::ifstream in(file, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

bool is_blank(const std::string &line)
{
	return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Where a fence of ``` or ~~~ starts the line, indented by at most three
// blanks, the fence; else "".
std::string fence_of(const std::string &line)
{
	const std::size_t start = line.find_first_not_of(' ');
	if (start == std::string::npos || start > 3 || (line[start] != '`' && line[start] != '~'))
		return "";
	const std::size_t end = line.find_first_not_of(line[start], start);
	const std::string fence =
	        line.substr(start, end == std::string::npos ? std::string::npos : end - start);
	return fence.size() >= 3 ? fence : "";
}

// The page with the lines of its code blocks left empty: fenced blocks, and
// lines indented by four blanks or a tab after a blank line or after other
// such lines. A blank line does not end an indented block; text does.
std::string without_code_blocks(const std::string &markdown)
{
	std::istringstream lines(markdown);
	std::string kept;
	std::string open_fence;
	bool after_blank = true;
	bool in_indented = false;
	for (std::string line; std::getline(lines, line);) {
		const std::string fence = fence_of(line);
		if (!open_fence.empty()) {
			if (fence.size() >= open_fence.size() && fence[0] == open_fence[0])
				open_fence.clear();
			kept += "\n";
			continue;
		}
		if (!fence.empty()) {
			open_fence = fence;
			kept += "\n";
			continue;
		}
		const bool blank = is_blank(line);
		const bool indented = line.rfind("    ", 0) == 0 || line.rfind('\t', 0) == 0;
		if (!blank)
			in_indented = indented && (after_blank || in_indented);
		kept += (in_indented && !blank ? "" : line) + "\n";
		after_blank = blank;
	}
	return kept;
}

// The text with each code span, `like this` or ``like ` this``, blanked out,
// its line breaks kept.
std::string without_code_spans(std::string text)
{
	std::size_t at = 0;
	while ((at = text.find('`', at)) != std::string::npos) {
		const std::size_t after = text.find_first_not_of('`', at);
		if (after == std::string::npos)
			break;
		const std::size_t run = after - at;
		const std::string ticks(run, '`');
		std::size_t close = text.find(ticks, at + run);
		// A closing run is exactly as long as the opening one.
		while (close != std::string::npos && close + run < text.size() && text[close + run] == '`')
			close = text.find(ticks, text.find_first_not_of('`', close));
		if (close == std::string::npos) {
			at += run;
			continue;
		}
		for (std::size_t i = at; i < close + run; i++)
			if (text[i] != '\n')
				text[i] = ' ';
		at = close + run;
	}
	return text;
}

// The page as GitHub reads its links and headings: no code in it.
std::string prose_of(const std::string &markdown)
{
	return without_code_spans(without_code_blocks(markdown));
}

bool has_scheme(const std::string &destination)
{
	static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
	return std::regex_search(destination, scheme) || destination.rfind("//", 0) == 0;
}

std::string percent_decoded(const std::string &text)
{
	std::string decoded;
	for (std::size_t i = 0; i < text.size(); i++) {
		const auto hex = [&](std::size_t at) {
			return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) != 0;
		};
		if (text[i] == '%' && hex(i + 1) && hex(i + 2)) {
			decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
			i += 2;
		} else {
			decoded += text[i];
		}
	}
	return decoded;
}

// What is wrong with one relative link of `page`, or "".
std::string link_problem(const fs::path &page, const fs::path &root, const std::string &destination)
{
	const std::size_t hash = destination.find('#');
	const std::string path = percent_decoded(destination.substr(0, hash));
	const std::string anchor = hash == std::string::npos ? "" : destination.substr(hash + 1);
	fs::path target = page;
	if (!path.empty())
		target = path[0] == '/' ? root / path.substr(1) : page.parent_path() / path;
	target = target.lexically_normal();
	const std::string inside = target.lexically_relative(root.lexically_normal()).string();
	if (inside.empty() || inside.rfind("..", 0) == 0)
		return "lies outside the tree";
	if (!fs::exists(target))
		return "names no file or folder";
	if (anchor.empty())
		return "";
	if (target.extension() != ".md") {
		// GitHub marks the lines of a file it shows: #L10, #L10-L20.
		static const std::regex lines("^L[0-9]+(-L[0-9]+)?$");
		return std::regex_match(anchor, lines) ? ""
		                                       : "has an anchor into a page that is not markdown";
	}
	if (anchors_of(whole_file(target)).count(anchor) == 0)
		return "names an anchor that no heading of " + target.filename().string() + " gives";
	return "";
}

} // namespace

std::string github_anchor(const std::string &heading)
{
	std::string anchor;
	for (const char c : heading) {
		const auto byte = static_cast<unsigned char>(c);
		if (byte >= 0x80 || std::isalnum(byte) != 0 || c == '_' || c == '-')
			anchor += static_cast<char>(std::tolower(byte));
		else if (c == ' ')
			anchor += '-';
	}
	return anchor;
}

std::set<std::string> anchors_of(const std::string &markdown)
{
	static const std::regex heading("^ {0,3}#{1,6}(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t\r]*$");
	// A link in a heading shows its text alone.
	static const std::regex link("!?\\[([^\\]]*)\\]\\([^)]*\\)");
	std::set<std::string> anchors;
	std::map<std::string, int> seen;
	// A heading keeps the text of its code spans.
	std::istringstream lines(without_code_blocks(markdown));
	for (std::string line; std::getline(lines, line);) {
		std::smatch found;
		if (!std::regex_match(line, found, heading))
			continue;
		const std::string anchor = github_anchor(std::regex_replace(found[1].str(), link, "$1"));
		const int earlier = seen[anchor]++;
		anchors.insert(earlier == 0 ? anchor : anchor + "-" + std::to_string(earlier));
	}
	return anchors;
}

std::vector<std::string> links_of(const std::string &markdown)
{
	// A link's text may run over a line break; its destination may stand
	// in <>, and a title may follow it.
	static const std::regex inline_link("\\[[^\\]]*\\]\\([ \t\n]*<?([^ \t\n<>()]*)>?"
	                                    "(?:[ \t\n]+(?:\"[^\"]*\"|'[^']*'))?[ \t\n]*\\)");
	static const std::regex definition("^ {0,3}\\[[^\\]]+\\]:[ \t]*<?([^ \t<>]+)>?.*$");
	const std::string prose = prose_of(markdown);
	std::vector<std::string> found;
	for (std::sregex_iterator link(prose.begin(), prose.end(), inline_link), end; link != end; ++link)
		found.push_back((*link)[1].str());
	std::istringstream lines(prose);
	for (std::string line; std::getline(lines, line);) {
		std::smatch defined;
		if (std::regex_match(line, defined, definition))
			found.push_back(defined[1].str());
	}
	return found;
}

std::vector<std::string> broken_links(const fs::path &file, const fs::path &root)
{
	std::vector<std::string> problems;
	for (const std::string &destination : links_of(whole_file(file))) {
		if (has_scheme(destination))
			continue;
		const std::string problem = link_problem(file, root, destination);
		if (problem.empty())
			continue;
		std::string line = file.lexically_relative(root).string();
		line += ": (" + destination + ") ";
		line += problem;
		problems.push_back(line);
	}
	return problems;
}
