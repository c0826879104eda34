// Every relative link and anchor of the documentation resolves as GitHub
// renders it: README.md, CONTRIBUTING.md and each page of docs/, so a page
// moved or a heading renamed leaves no link behind it.
#include "markdown_links.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const fs::path source_dir = STEADYLOAD_SOURCE_DIR;

// The two fixed pages come first and are listed without a check that they exist. Only files
// directly in docs/ are added, as directory_iterator does not descend into subfolders.
std::vector<fs::path> documentation()
{
	std::vector<fs::path> pages{source_dir / "README.md", source_dir / "CONTRIBUTING.md"};
	for (const fs::directory_entry &entry : fs::directory_iterator(source_dir / "docs"))
		if (entry.path().extension() == ".md")
			pages.push_back(entry.path());
	// A directory is read in no specified order. Sorting from the third element on gives a stable
	// order and keeps the two fixed pages in front.
	std::sort(pages.begin() + 2, pages.end());
	return pages;
}

void write(const fs::path &file, const std::string &text)
{
	std::ofstream out(file, std::ios::binary);
	out << text;
}

TEST(docs, links_and_anchors_resolve)
{
	const std::vector<fs::path> pages = documentation();
	// The two fixed pages are in the list even when docs/ holds no page, so only a third entry
	// shows that one was found.
	ASSERT_GT(pages.size(), 2U) << "docs/ has no page";
	for (const fs::path &page : pages) {
		SCOPED_TRACE(page.string());
		ASSERT_TRUE(fs::exists(page));
		for (const std::string &problem : broken_links(page, source_dir))
			ADD_FAILURE() << problem;
	}
}

TEST(docs, anchors_are_those_github_gives)
{
	EXPECT_EQ(github_anchor("Messages and exit status"), "messages-and-exit-status");
	EXPECT_EQ(github_anchor("What `scripts/test` does"), "what-scriptstest-does");
	// Punctuation goes without a blank in its place, so 1.5 becomes 15.
	EXPECT_EQ(github_anchor("Under a limit, as a share: 1.5 CPUs"), "under-a-limit-as-a-share-15-cpus");
	// Underscores and hyphens stay and each blank becomes a hyphen, so " - " gives three in a row.
	EXPECT_EQ(github_anchor("steadyload@RATE or steady_load - idle"),
	          "steadyloadrate-or-steady_load---idle");
	// The three headings "Top" share one count whatever their level: the first is plain, the later
	// ones take -1 and -2. A linked heading is named by its text, without the destination.
	const std::set<std::string> expected{"top", "top-1", "top-2", "the-services"};
	EXPECT_EQ(anchors_of("# Top\n## Top ##\n\n```\n# in a fence\n```\n\n    # indented code\n\n"
	                     "### Top\n#not-a-heading\n## [The services](docs/services.md)\n"),
	          expected);
}

// The checker itself finds each kind of broken link, and passes over code
// and links with a scheme.
TEST(docs, a_link_that_does_not_resolve_is_found)
{
	char folder[] = "/tmp/steadyload-test-links-XXXXXX";
	// mkdtemp fills in the X's in place, so folder must be a writable array and holds the real
	// path only from here on.
	ASSERT_NE(mkdtemp(folder), nullptr);
	// A file beside the tree is there, but outside it.
	const fs::path root = fs::path(folder) / "tree";
	write(fs::path(folder) / "outside.md", "# Outside\n");
	fs::create_directories(root / "docs");
	write(root / "docs" / "other.md", "# Other\n\n## A part\n");
	write(root / "docs" / "data.csv", "a,b\n");
	write(root / "page.md", "# Page\n\n"
	                        "Good: [there](docs/other.md#a-part), [a folder](docs), [here](#page),\n"
	                        "[a line](docs/data.csv#L1), [over a\nline break](docs/other.md),\n"
	                        "[web](https://example.org/x#y), `[code](missing.md)`.\n\n"
	                        "    [indented code](missing.md)\n\n"
	                        "Bad: [gone](missing.md), [no part](docs/other.md#nothing),\n"
	                        "[nowhere](#nowhere), [out](../outside.md), ![no image](docs/plot.png),\n"
	                        "[into data](docs/data.csv#a).\n\n"
	                        "[label]: docs/also-missing.md\n");
	const std::vector<std::string> problems = broken_links(root / "page.md", root);
	std::error_code error;
	// Removed before the assertions, since a failed ASSERT returns at once and would leave the
	// folder behind.
	fs::remove_all(folder, error);

	const std::vector<std::string> bad{
	        "(missing.md)",          "(docs/other.md#nothing)", "(#nowhere)",
	        "(../outside.md)",       "(docs/plot.png)",         "(docs/data.csv#a)",
	        "(docs/also-missing.md)"};
	std::string all;
	for (const std::string &problem : problems)
		all += problem + "\n";
	// With the count equal, a good link reported by mistake fails too. The opening parenthesis
	// keeps "(missing.md)" from matching within "(docs/also-missing.md)".
	ASSERT_EQ(problems.size(), bad.size()) << all;
	for (const std::string &destination : bad)
		EXPECT_NE(all.find(destination), std::string::npos) << destination << " is not among:\n"
		                                                    << all;
}

} // namespace
