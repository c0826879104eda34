// What the pages tell their readers, read from the tree: the README's Quick
// start gives a newcomer the build and the whole suite, the pages say what
// is true now and not how it came to be or what one run gave, the units and
// files they name are the tree's, the messages they quote are the manual
// page's, and the manual page's footer names the version that the build
// makes.
#include "readme_sections.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const fs::path source_dir = STEADYLOAD_SOURCE_DIR;

std::string contents(const fs::path &file)
{
	std::ifstream in(file, std::ios::binary);
	EXPECT_TRUE(in.good()) << file << " cannot be read";
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// Lower case, with each run of blanks and line breaks one blank, so that a
// phrase broken across two lines of a page is still found.
std::string folded(const std::string &text)
{
	std::string kept;
	for (const char c : text) {
		const auto byte = static_cast<unsigned char>(c);
		if (std::isspace(byte) == 0)
			kept += static_cast<char>(std::tolower(byte));
		else if (!kept.empty() && kept.back() != ' ')
			kept += ' ';
	}
	return kept;
}

// The pages a user reads: the README, each page of docs/ and the manual.
std::vector<fs::path> user_pages()
{
	std::vector<fs::path> pages;
	for (const fs::directory_entry &entry : fs::directory_iterator(source_dir / "docs"))
		if (entry.path().extension() == ".md")
			pages.push_back(entry.path());
	std::sort(pages.begin(), pages.end());
	pages.insert(pages.begin(), source_dir / "README.md");
	pages.push_back(source_dir / "man" / "steadyload.1");
	return pages;
}

// The pages a user reads and the one a contributor reads.
std::vector<fs::path> all_pages()
{
	std::vector<fs::path> pages = user_pages();
	pages.push_back(source_dir / "CONTRIBUTING.md");
	return pages;
}

// A page's text without the manual page's date, which is the one date a
// page must carry.
std::string without_date_line(const std::string &text)
{
	return std::regex_replace(text, std::regex(R"((^|\n)\.Dd [^\n]*)"), "$1");
}

// The first phrase of a change narrative or of a run's log in a text
// folded as above, or "" where it has none: how the program got where it
// is belongs to git's history, and a run's date, machine and count to the
// file the run wrote, not to a page.
std::string narrative_in(const std::string &folded_text)
{
	for (const char *phrase :
	     {"this change", "other engineers", "latest run", "last run", "cause is not known"})
		if (folded_text.find(phrase) != std::string::npos)
			return phrase;
	static const std::regex log(
	        R"(\bin (two|three|four|five|six|seven|eight|nine|ten|[0-9]+) runs\b)"
	        R"(|\bit took [0-9])"
	        R"(|\b[0-9][0-9.,]* s, measured)"
	        R"(|\b(january|february|march|april|may|june|july|august|september|october|november|december) [0-9]{1,2}, [0-9]{4})"
	        R"(|\b20[0-9]{2}-[01][0-9]-[0-3][0-9]\b)");
	std::smatch found;
	if (std::regex_search(folded_text, found, log))
		return found.str();
	return "";
}

// A code span on one line, each run of blanks and line breaks one blank.
std::string one_line(const std::string &span)
{
	return std::regex_replace(span, std::regex(R"(\s+)"), " ");
}

// The failure lines of the manual page's DIAGNOSTICS, as it gives them.
std::vector<std::string> manual_messages()
{
	const std::string manual = contents(source_dir / "man" / "steadyload.1");
	const std::size_t diagnostics = manual.find("\n.Sh DIAGNOSTICS\n");
	EXPECT_NE(diagnostics, std::string::npos) << "the manual page has no DIAGNOSTICS";
	std::vector<std::string> messages;
	std::istringstream lines(manual.substr(diagnostics + 1));
	std::string line;
	while (std::getline(lines, line) && (messages.empty() || line.rfind(".Sh ", 0) != 0))
		if (line.rfind(".It Li ", 0) == 0)
			messages.push_back(line.substr(7));
	return messages;
}

// A failure line's opening words, before its first comma or its "!", by
// which the prose names it: "creating thread failed".
std::string opening(const std::string &message)
{
	return message.substr(0, message.find_first_of(",!"));
}

// Whether a quoted line is the manual's line: the same, or the same with N
// for the error number and TEXT for its text, as the README's table gives it.
bool gives_the_line(const std::string &span, const std::string &message)
{
	const std::string escaped = std::regex_replace(span, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
	const std::string general = std::regex_replace(escaped, std::regex(R"(\bN\b|\bTEXT\b)"), "[^,!]+");
	return std::regex_match(message, std::regex(general));
}

TEST(docs, quick_start_names_the_build_line_and_scripts_test)
{
	const section quick_start = find_section(contents(source_dir / "README.md"), "Quick start");
	const std::vector<std::string> &lines = quick_start.commands;
	EXPECT_NE(std::find(lines.begin(), lines.end(), "cmake -S . -B build && cmake --build build"),
	          lines.end())
	        << "the Quick start has no build line";
	EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
		return without_sudo(line) == "scripts/test";
	})) << "the Quick start does not name scripts/test";
}

TEST(docs, pages_tell_no_change_narrative_and_no_run_log)
{
	const std::vector<fs::path> pages = all_pages();
	ASSERT_GT(pages.size(), 3U) << "docs/ has no page";
	for (const fs::path &page : pages) {
		SCOPED_TRACE(page.string());
		EXPECT_EQ(narrative_in(folded(without_date_line(contents(page)))), "");
	}
}

// The check above finds each kind of phrase, broken across lines too, and
// lets through what a page says of expectations and the manual's own date.
TEST(docs, a_run_log_in_a_page_is_found)
{
	for (const char *text :
	     {"Before this change it spun.", "In the latest run it held 30.01.", "in three runs\nabout 33 s",
	      "the suite (38 s, measured; give", "On 15 processors it took 807 s.",
	      "on December 20, 2026,\n23:11", "run on 2026-12-20", "Their cause is not known."}) {
		SCOPED_TRACE(text);
		EXPECT_NE(narrative_in(folded(without_date_line(text))), "");
	}
	for (const char *text :
	     {".Dd December 21, 2026\n.Dt STEADYLOAD 1", "It takes about 14 minutes on 15 processors.",
	      "measured beside stress-ng", "within 2 seconds of a change"}) {
		SCOPED_TRACE(text);
		EXPECT_EQ(narrative_in(folded(without_date_line(text))), "");
	}
}

// A unit that a page tells the reader to start, edit or read is one that
// the install puts in place: an instance is of a template in contrib/systemd.
TEST(docs, units_named_are_the_units_shipped)
{
	static const std::regex unit(R"((^|[^/\w.-])(steadyload(-[a-z]+)?)(@|\.slice\b|\.service\b))");
	std::size_t named = 0;
	for (const fs::path &page : all_pages()) {
		SCOPED_TRACE(page.string());
		const std::string text = contents(page);
		for (std::sregex_iterator found(text.begin(), text.end(), unit), end; found != end; ++found) {
			const std::string name = (*found)[2].str();
			const std::string kind = (*found)[4].str();
			const std::string file = kind == "@" ? name + "@.service" : name + kind;
			EXPECT_TRUE(fs::exists(source_dir / "contrib" / "systemd" / file))
			        << "names " << name << kind << ", and contrib/systemd has no " << file;
			named++;
		}
	}
	EXPECT_GT(named, 10U) << "the pages name no unit: the pattern no longer finds them";
}

// Each file of the tree that a page names in code, as a command's argument
// or a place to look, is there.
TEST(docs, tree_files_named_exist)
{
	static const std::regex path(
	        R"((^|[\s`(\["'=])((contrib|bench|scripts|tests|man|docs|cmake|src)/[\w./@-]*[\w@-]))");
	std::size_t named = 0;
	for (const fs::path &page : all_pages()) {
		SCOPED_TRACE(page.string());
		for (const std::string &span : code_spans(contents(page)))
			for (std::sregex_iterator found(span.begin(), span.end(), path), end; found != end;
			     ++found) {
				const std::string file = (*found)[2].str();
				// A placeholder for a file yet to be written, as tests/SUBJECT_test.cpp.
				if (std::regex_search(file, std::regex("[A-Z]{2,}")) &&
				    !fs::exists(source_dir / file))
					continue;
				// A test library is named by its files' common stem: tests/load.
				EXPECT_TRUE(fs::exists(source_dir / file) ||
				            fs::exists(source_dir / (file + ".cpp")))
				        << "names " << file << ", which is not in the tree";
				named++;
			}
	}
	EXPECT_GT(named, 10U) << "the pages name no file of the tree: the pattern no longer finds them";
}

// The failure lines that a page quotes are the manual page's, and the
// README's table has every one of them: a message changed in one place is
// changed in all.
TEST(docs, messages_quoted_are_the_manual_pages)
{
	const std::vector<std::string> messages = manual_messages();
	ASSERT_GE(messages.size(), 6U) << "the manual page's DIAGNOSTICS lists too few lines";
	std::vector<fs::path> pages = user_pages();
	pages.pop_back();
	std::set<std::string> in_readme;
	for (const fs::path &page : pages) {
		SCOPED_TRACE(page.string());
		for (const std::string &quoted : code_spans(contents(page))) {
			const std::string span = one_line(quoted);
			bool quotes_one = false;
			bool is_one = false;
			for (const std::string &message : messages) {
				quotes_one = quotes_one || span.rfind(opening(message), 0) == 0;
				if (span == opening(message))
					is_one = true;
				else if (gives_the_line(span, message)) {
					is_one = true;
					if (page.filename() == "README.md")
						in_readme.insert(message);
				}
			}
			EXPECT_TRUE(is_one || !quotes_one)
			        << "quotes \"" << span << "\", which is not the manual's line";
		}
	}
	for (const std::string &message : messages)
		EXPECT_EQ(in_readme.count(message), 1U)
		        << "the README's table has no line for \"" << message << "\"";
}

// The program has no --version: the manual page's footer shows it, and must
// name the version of the project's build.
TEST(docs, manual_footer_names_the_project_version)
{
	std::smatch found;
	const std::string build = contents(source_dir / "CMakeLists.txt");
	ASSERT_TRUE(std::regex_search(build, found, std::regex(R"(project\(steadyload VERSION ([0-9.]+))")));
	const std::string footer = ".Os steadyload " + found[1].str();
	EXPECT_NE(contents(source_dir / "man" / "steadyload.1").find(footer + "\n"), std::string::npos)
	        << "the manual page has no \"" << footer << "\"";
}

} // namespace
