// What the pages tell their readers, read from the tree: the README's Quick
// start gives a newcomer the build and the whole suite, the pages for users
// say what is true now and not how it came to be, and the manual page's
// footer names the version that the build makes.
#include "readme_sections.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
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

// How the program got where it is belongs to git's history, not to a page.
TEST(docs, user_pages_tell_no_change_narrative)
{
	const std::vector<fs::path> pages = user_pages();
	ASSERT_GT(pages.size(), 2U) << "docs/ has no page";
	for (const fs::path &page : pages) {
		SCOPED_TRACE(page.string());
		const std::string text = folded(contents(page));
		for (const char *phrase : {"this change", "before this change", "other engineers"})
			EXPECT_EQ(text.find(phrase), std::string::npos) << "says \"" << phrase << "\"";
	}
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
