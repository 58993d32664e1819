// The documents tested against the program: the methods -m help offers,
// the options --help lists, and every text of a message the sources can
// print, each found where a reader looks for it (--help, the manual as
// mandoc renders it, the bash completion).
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::string tree = PWSET_SOURCE_DIR;

// Every run of blanks as one space.
std::string squeezed(const std::string& s)
{
    std::string out;
    for (char c : s) {
        bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out.push_back(blank ? ' ' : c);
    }
    return out;
}

// The manual as a reader sees it: rendered, without its bold and
// underlining, a paragraph a line.
std::string manual()
{
    result r = run({MANDOC, "-T", "ascii", "-O", "width=1000", tree + "/doc/pwset.1"}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string plain;
    for (char c : r.out) {
        if (c == '\b' && !plain.empty())
            plain.pop_back();
        else
            plain.push_back(c);
    }
    return plain;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// A section of the rendered page: the lines under its heading, up to the
// next heading.
std::vector<std::string> section(const std::string& page, const std::string& name)
{
    std::vector<std::string> in;
    bool inside = false;
    for (const std::string& l : lines_of(page)) {
        bool heading = !l.empty() && l[0] != ' ' && l[0] != '\t';
        if (heading) {
            inside = l == name;
            continue;
        }
        if (inside)
            in.push_back(l);
    }
    EXPECT_FALSE(in.empty()) << "no section " << name;
    return in;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

// The entry of an option in a section: from its tag (a line indented as
// tags are) to the next tag.
std::string entry(const std::vector<std::string>& lines, const std::string& tag)
{
    auto is_tag = [](const std::string& l) {
        return l.size() > 7 && l.compare(0, 7, "       ") == 0 && l[7] != ' ';
    };
    std::string s;
    bool inside = false;
    for (const std::string& l : lines) {
        if (is_tag(l))
            inside = l.compare(7, tag.size(), tag) == 0;
        if (inside)
            s += l + "\n";
    }
    EXPECT_FALSE(s.empty()) << "no entry " << tag;
    return s;
}

// Whether word stands in text as a word of its own.
bool has_word(const std::string& text, const std::string& word)
{
    auto part = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    };
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        std::size_t end = at + word.size();
        if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end])))
            return true;
    }
    return false;
}

std::string help()
{
    result r = pwset({"--help"}, {});
    EXPECT_EQ(r.status, 0);
    return r.out;
}

TEST(Documents, EveryMethodOfferedIsInTheHelpAndTheManual)
{
    result r = pwset({"-m", "help"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> methods;
    for (const std::string& l : lines_of(r.out))
        methods.push_back(l.substr(0, l.find(' ')));
    ASSERT_FALSE(methods.empty());
    // --help's -m option, its lines up to the next option.
    std::string m_line;
    bool inside = false;
    for (const std::string& l : lines_of(help())) {
        if (l.rfind("  -", 0) == 0 || l.rfind("      --", 0) == 0)
            inside = l.find("--method") != std::string::npos;
        if (inside)
            m_line += l + "\n";
    }
    std::vector<std::string> options = section(manual(), "OPTIONS");
    std::string m_entry = entry(options, "-m");
    std::string cost_entry = entry(options, "-C");
    for (const std::string& m : methods) {
        EXPECT_TRUE(has_word(m_line, m)) << m << " is not in --help's -m:\n" << m_line;
        EXPECT_TRUE(has_word(m_entry, m)) << m << " is not in the manual's -m:\n" << m_entry;
        EXPECT_TRUE(has_word(cost_entry, m)) << m << " is not in the manual's -C:\n" << cost_entry;
    }
}

// An option as --help lists it.
struct named {
    std::string short_name;
    std::string long_name; // with "=" where it takes a value
};

std::vector<named> help_options()
{
    // "  -c, --create ..." and "      --group=GROUP ...": each option's names.
    const std::regex option_line("^  (-[A-Za-z]), (--[a-z-]+)(=?)|^      (--[a-z-]+)(=?)");
    std::vector<named> all;
    for (const std::string& l : lines_of(help())) {
        std::smatch m;
        if (!std::regex_search(l, m, option_line))
            continue;
        if (m[1].matched)
            all.push_back({m[1], m[2].str() + m[3].str()});
        else
            all.push_back({"", m[4].str() + m[5].str()});
    }
    return all;
}

// What the bash completion offers for the command line words, the last the
// one being completed, in dir.
std::set<std::string> completed(const std::vector<std::string>& words, const std::string& dir)
{
    std::string line = "COMP_WORDS=(";
    for (const std::string& w : words)
        line += " '" + w + "'";
    line += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _pwset\n";
    std::string script = ". '" + tree + "/packaging/pwset.bash-completion'\n" + line +
                         "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    result r = run({"/bin/bash", "-c", script}, {.cwd = dir});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> offered;
    for (const std::string& w : lines_of(r.out))
        if (!w.empty())
            offered.insert(w);
    return offered;
}

TEST(Documents, EveryOptionOfTheHelpIsInTheSynopsisAndTheCompletion)
{
    std::vector<named> all = help_options();
    ASSERT_GT(all.size(), 10u);
    std::string synopsis = squeezed(joined(section(manual(), "SYNOPSIS")));
    // What the completion offers where an option may stand, and after
    // --group (in a directory with a file it must not offer).
    scratch s;
    spit(s.path("r.pw"), "");
    std::string script = ". '" + tree +
                         "/packaging/pwset.bash-completion'\n"
                         "COMP_WORDS=(pwset -); COMP_CWORD=1; _pwset; echo \"${COMPREPLY[*]}\"\n"
                         "COMP_WORDS=(pwset -c --group ''); COMP_CWORD=3; _pwset\n"
                         "echo \"${COMPREPLY[*]}\"; echo \"$(compgen -g)\"\n";
    result r = run({"/bin/bash", "-c", script}, {.cwd = s.dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> said = lines_of(r.out);
    ASSERT_GE(said.size(), 3u) << r.out;
    std::istringstream offered_in(said[0]);
    std::set<std::string> offered;
    for (std::string w; offered_in >> w;)
        offered.insert(w);
    for (const named& o : all) {
        std::string bare = o.long_name.substr(0, o.long_name.find('='));
        EXPECT_TRUE(has_word(synopsis, bare) ||
                    (!o.short_name.empty() && has_word(synopsis, o.short_name)))
            << bare << " is not in the SYNOPSIS:\n"
            << synopsis;
        EXPECT_TRUE(offered.count(o.long_name)) << o.long_name << " is not completed";
        if (!o.short_name.empty()) {
            EXPECT_TRUE(offered.count(o.short_name)) << o.short_name << " is not completed";
        }
    }
    // After --group, the groups (compgen -g, one a line) and nothing else.
    std::multiset<std::string> got_set;
    std::istringstream got(said[1]);
    for (std::string w; got >> w;)
        got_set.insert(w);
    std::multiset<std::string> want_set(said.begin() + 2, said.end());
    EXPECT_EQ(got_set, want_set) << "--group completes the system's groups";
}

TEST(Documents, TheCompletionOffersTheOptionsOfTheHelpAndTakesTheirValuesAsTheyDo)
{
    // Where an option may stand: the options of --help, "--", and nothing
    // else.
    std::vector<named> all = help_options();
    ASSERT_GT(all.size(), 10u);
    scratch s;
    spit(s.path("r.pw"), "");
    std::set<std::string> want = {"--"};
    for (const named& o : all) {
        want.insert(o.long_name);
        if (!o.short_name.empty())
            want.insert(o.short_name);
    }
    EXPECT_EQ(completed({"pwset", "-"}, s.dir()), want);
    // An option that takes a value (its long name with "=" in --help) has
    // it completed as no file, and options still stand after it; after one
    // without, a word is the first operand, a file, and no option follows.
    for (const named& o : all) {
        bool value = o.long_name.back() == '=';
        for (const std::string& name :
             {o.long_name.substr(0, o.long_name.find('=')), o.short_name}) {
            if (name.empty())
                continue;
            EXPECT_EQ(completed({"pwset", name, ""}, s.dir()).count("r.pw"), value ? 0u : 1u)
                << name << (value ? " takes a value, not a file" : " takes no value");
            EXPECT_EQ(completed({"pwset", name, "x", "-"}, s.dir()).count("--create"),
                      value ? 1u : 0u)
                << name << (value ? "'s value is no operand" : ": x is the first operand");
        }
    }
}

// A string literal of the sources, decoded, and where it stands.
struct literal {
    std::string file;
    int line;
    std::string text;
    bool listing; // part of a form's listing (-l, -m help, -V): documented with the option
};

// The code with comments blanked (literals kept, lines kept in place).
std::string without_comments(const std::string& code)
{
    std::string s = code;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"' || s[i] == '\'') {
            char q = s[i];
            for (++i; i < s.size() && s[i] != q; ++i)
                if (s[i] == '\\')
                    ++i;
        } else if (s.compare(i, 2, "//") == 0) {
            for (; i < s.size() && s[i] != '\n'; ++i)
                s[i] = ' ';
        } else if (s.compare(i, 2, "/*") == 0) {
            std::size_t end = s.find("*/", i + 2);
            end = end == std::string::npos ? s.size() : end + 2;
            for (; i < end; ++i)
                if (s[i] != '\n')
                    s[i] = ' ';
            --i;
        }
    }
    return s;
}

// Where a region of the code ends: the bracket that closes the first one
// opened at or after from (outside literals).
std::size_t closing(const std::string& s, std::size_t from, char open, char close)
{
    int depth = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (s[i] == '"' || s[i] == '\'') {
            char q = s[i];
            for (++i; i < s.size() && s[i] != q; ++i)
                if (s[i] == '\\')
                    ++i;
        } else if (s[i] == open) {
            ++depth;
        } else if (s[i] == close && --depth == 0) {
            return i;
        }
    }
    return s.size();
}

std::string decoded(const std::string& body)
{
    std::string s;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            s.push_back(body[i]);
            continue;
        }
        char e = body[++i];
        switch (e) {
        case 'n':
            s.push_back('\n');
            break;
        case 't':
            s.push_back('\t');
            break;
        case 'r':
            s.push_back('\r');
            break;
        case 'x': {
            std::size_t n = 0;
            s.push_back(static_cast<char>(std::stoi(body.substr(i + 1, 2), &n, 16)));
            i += n;
            break;
        }
        default:
            s.push_back(e); // \\ \" \' and the like
        }
    }
    return s;
}

// Every string literal of the program's tool/ and transaction/ sources,
// adjacent ones joined, but for the help text (a document of its own), the
// includes and static assertions; and -l's notes of each kind, in the table
// of methods.
std::vector<literal> literals()
{
    std::vector<literal> all;
    const std::string table = "pwfile/methods.cpp";
    for (const char* dir : {"tool", "transaction", "pwfile"}) {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(tree + "/" + dir))
            if (std::string(dir) != "pwfile" || "pwfile/" + e.path().filename().string() == table)
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            std::string name = std::string(dir) + "/" + path.filename().string();
            std::string code = without_comments(slurp(path.string()));
            // Regions whose literals are no message, or part of a listing.
            std::vector<std::pair<std::size_t, std::size_t>> skipped;
            std::vector<std::pair<std::size_t, std::size_t>> listings;
            auto regions = [&](const std::string& start, char open, char close, auto& into) {
                for (std::size_t at = code.find(start); at != std::string::npos;
                     at = code.find(start, at + 1))
                    into.emplace_back(at, closing(code, at, open, close));
            };
            regions("help_text =", '=', ';', skipped); // '=' opens, ';' ends it
            regions("static_assert(", '(', ')', skipped);
            regions("#include", '#', '\n', skipped);
            regions("#define", '#', '\n', skipped);
            regions("int methods(", '{', '}', listings);
            regions("int version(", '{', '}', listings);
            if (name == "tool/list.cpp")
                listings.emplace_back(0, code.size());
            std::vector<std::pair<std::size_t, std::size_t>> notes;
            regions(".note =", '=', ',', notes);
            if (name == table) {
                // Only the notes: the rest of the table is names and prefixes.
                std::size_t last = 0;
                for (const auto& [from, to] : notes) {
                    skipped.emplace_back(last, from);
                    last = to;
                }
                skipped.emplace_back(last, code.size());
                listings = notes;
            }
            auto within = [](std::size_t at, const auto& rs) {
                return std::any_of(rs.begin(), rs.end(),
                                   [at](const auto& r) { return at >= r.first && at <= r.second; });
            };
            literal* last = nullptr;
            std::size_t last_end = 0;
            for (std::size_t i = 0; i < code.size(); ++i) {
                if (code[i] == '\'') {
                    for (++i; i < code.size() && code[i] != '\''; ++i)
                        if (code[i] == '\\')
                            ++i;
                    continue;
                }
                if (code[i] != '"')
                    continue;
                std::size_t start = i;
                for (++i; i < code.size() && code[i] != '"'; ++i)
                    if (code[i] == '\\')
                        ++i;
                std::string text = decoded(code.substr(start + 1, i - start - 1));
                if (within(start, skipped))
                    continue;
                bool adjacent = last && code.find_first_not_of(" \t\n", last_end) == start;
                if (adjacent) {
                    last->text += text;
                } else {
                    int line =
                        1 + static_cast<int>(std::count(
                                code.begin(), code.begin() + static_cast<long>(start), '\n'));
                    all.push_back({name, line, text, within(start, listings)});
                    last = &all.back();
                }
                last_end = i + 1;
            }
        }
    }
    return all;
}

// The parts of a message's text a reader must find: split at line ends and
// printf conversions (the values put in), trimmed, those with fewer than
// three letters dropped ("(", " to ", ": ").
std::vector<std::string> fragments(const std::string& text)
{
    static const std::regex conversion("%[-0-9.]*l*[sdufxc]|\n");
    std::vector<std::string> out;
    std::sregex_token_iterator it(text.begin(), text.end(), conversion, -1);
    for (; it != std::sregex_token_iterator(); ++it) {
        std::string f = squeezed(*it);
        f.erase(0, f.find_first_not_of(' '));
        f.erase(f.find_last_not_of(' ') + 1);
        if (std::count_if(f.begin(), f.end(),
                          [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) >= 3)
            out.push_back(f);
    }
    return out;
}

// Whether the fragments stand in text in their order, each within a short
// way of the one before (what the program fills in between).
bool stands_in(const std::string& text, const std::vector<std::string>& parts, std::size_t from = 0,
               std::size_t i = 0, bool first = true)
{
    if (i == parts.size())
        return true;
    constexpr std::size_t gap = 120;
    for (std::size_t at = text.find(parts[i], from); at != std::string::npos;
         at = text.find(parts[i], at + 1)) {
        if (!first && at > from + gap)
            return false;
        if (stands_in(text, parts, at + parts[i].size(), i + 1, false))
            return true;
    }
    return false;
}

TEST(Documents, EveryMessageTheProgramCanPrintIsInDiagnostics)
{
    // Prose: a literal with letters and a space, or a line's end. Its parts
    // must stand in DIAGNOSTICS; a listing's (-l, -m help, -V) in the page.
    std::string page = manual();
    std::string whole = squeezed(page);
    std::string diagnostics = squeezed(joined(section(page, "DIAGNOSTICS")));
    int messages = 0;
    for (const literal& l : literals()) {
        bool letters = std::any_of(l.text.begin(), l.text.end(), [](char c) {
            return std::isalpha(static_cast<unsigned char>(c));
        });
        bool prose = letters && (l.text.find(' ') != std::string::npos || l.text.back() == '\n');
        std::vector<std::string> parts = fragments(l.text);
        if (!prose || parts.empty())
            continue;
        ++messages;
        const std::string& where = l.listing ? whole : diagnostics;
        EXPECT_TRUE(stands_in(where, parts))
            << l.file << ":" << l.line << ": \"" << l.text << "\" is not in "
            << (l.listing ? "the manual" : "DIAGNOSTICS");
    }
    // The scan finds the messages at all.
    EXPECT_GT(messages, 100);
}

} // namespace
