// The links of a markdown page and the anchors its headings give, as GitHub
// renders them, and which of a page's relative links do not resolve.
#ifndef STEADYLOAD_TESTS_MARKDOWN_LINKS_H
#define STEADYLOAD_TESTS_MARKDOWN_LINKS_H

#include <filesystem>
#include <set>
#include <string>
#include <vector>

// The anchor GitHub gives a heading's text: lower case, every character but
// letters, digits, '_', '-' and blanks left out, each blank a '-'. Bytes
// beyond ASCII are kept, as GitHub keeps the letters among them.
std::string github_anchor(const std::string &heading);

// The anchors of a page's headings, outside its code: a heading repeated
// gets -1, -2 and so on after its anchor, as on GitHub.
std::set<std::string> anchors_of(const std::string &markdown);

// The destination of each link of a page, outside its code: [text](to),
// ![alt](to) and [label]: to, in the order they come.
std::vector<std::string> links_of(const std::string &markdown);

// What is wrong with each relative link of the page at `file` that does not
// resolve, one line a link: a file or folder that is not there or lies
// outside `root`, or an anchor that no heading of the markdown page it
// names gives. A link with a scheme (https:, mailto:) is not followed.
std::vector<std::string> broken_links(const std::filesystem::path &file, const std::filesystem::path &root);

#endif
