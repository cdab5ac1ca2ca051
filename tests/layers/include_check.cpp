// The include check: resolves every #include of the layers' sources as the
// compiler does and reports what the include paths alone do not refuse.
//
//   include_check [--system DIR...] --layer NAME=DIR [DIR...] ...
//
// The layers come lowest first, each with its folder and then its include
// path in order; --system names the compiler's own include directories.
// Every .h and .cpp under a layer's folder belongs to the layer of the
// deepest folder holding it.  A quoted include is looked up in the
// including file's directory first, then on its layer's include path; an
// angle include on the include path only.  Reported, one line each:
//   - an include that resolves to a file of a later layer;
//   - a quoted include that resolves to no file, project or system;
//   - every circle of includes, as a -> b -> a.
// Exits 0 when there is none, 1 when there is one, 2 on a wrong call.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
    std::string name;
    fs::path dir;
    std::vector<fs::path> include_path;  // in the compiler's order
};

struct Options {
    std::vector<Layer> layers;  // lowest first
    std::vector<fs::path> system_dirs;
};

struct Include {
    int line = 0;
    bool quoted = false;
    std::string name;
};

struct Source {
    std::size_t layer = 0;
    std::vector<Include> includes;
};

using Sources = std::map<fs::path, Source>;  // by canonical path

// The path made absolute and free of links, or as given when it names nothing.
fs::path Canonical(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    std::vector<fs::path>* dirs = nullptr;  // where a plain argument goes
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--system") {
            dirs = &options->system_dirs;
        } else if (arg == "--layer" && i + 1 < argc) {
            const std::string table_entry = argv[++i];
            const std::size_t equals = table_entry.find('=');
            if (equals == 0 || equals == std::string::npos) return false;
            const fs::path dir = Canonical(table_entry.substr(equals + 1));
            std::error_code error;
            if (!fs::is_directory(dir, error)) {
                std::fprintf(stderr, "include_check: no folder %s\n", dir.c_str());
                return false;
            }
            options->layers.push_back(Layer{table_entry.substr(0, equals), dir, {}});
            dirs = &options->layers.back().include_path;
        } else if (arg.empty()) {
            continue;  // an empty list's place
        } else if (dirs != nullptr && arg[0] != '-') {
            dirs->push_back(Canonical(arg));
        } else {
            return false;
        }
    }
    return !options->layers.empty();
}

// The code of one line with its comments taken out; in_comment carries a
// block comment from line to line.  A literal is kept whole, so that a
// "//" or "/*" inside one starts no comment.
std::string CodeOf(const std::string& line, bool* in_comment) {
    std::string code;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        if (*in_comment) {
            if (c == '*' && next == '/') {
                *in_comment = false;
                code += ' ';
                ++i;
            }
        } else if (quote != 0) {
            code += c;
            if (c == '\\' && next != '\0') code += line[++i];
            else if (c == quote) quote = 0;
        } else if (c == '/' && next == '/') {
            break;
        } else if (c == '/' && next == '*') {
            *in_comment = true;
            ++i;
        } else {
            if (c == '"' || c == '\'') quote = c;
            code += c;
        }
    }
    return code;
}

// The include a line of code holds, if any: #include "name" or <name>.
std::optional<Include> IncludeOf(const std::string& code, int line) {
    std::size_t at = code.find_first_not_of(" \t");
    if (at == std::string::npos || code[at] != '#') return std::nullopt;
    at = code.find_first_not_of(" \t", at + 1);
    const std::string directive = "include";
    if (at == std::string::npos || code.compare(at, directive.size(), directive) != 0)
        return std::nullopt;
    at = code.find_first_not_of(" \t", at + directive.size());
    if (at == std::string::npos || (code[at] != '"' && code[at] != '<')) return std::nullopt;
    const char close = code[at] == '"' ? '"' : '>';
    const std::size_t end = code.find(close, at + 1);
    if (end == std::string::npos) return std::nullopt;
    return Include{line, close == '"', code.substr(at + 1, end - at - 1)};
}

bool ReadIncludes(const fs::path& path, std::vector<Include>* includes) {
    std::ifstream in(path);
    if (!in) return false;
    bool in_comment = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (std::optional<Include> include = IncludeOf(CodeOf(line, &in_comment), number))
            includes->push_back(*include);
    return !in.bad();
}

bool Holds(const fs::path& dir, const fs::path& path) {
    return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

// The layer of the deepest folder holding path, if any holds it.
std::optional<std::size_t> LayerOf(const std::vector<Layer>& layers, const fs::path& path) {
    std::optional<std::size_t> found;
    std::ptrdiff_t depth = -1;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const fs::path& dir = layers[i].dir;
        const std::ptrdiff_t dir_depth = std::distance(dir.begin(), dir.end());
        if (Holds(dir, path) && dir_depth > depth) {
            found = i;
            depth = dir_depth;
        }
    }
    return found;
}

bool IsSource(const fs::path& path) {
    return path.extension() == ".h" || path.extension() == ".cpp";
}

// Every source under the layers' folders, with the layer it belongs to;
// false, with a message, when one cannot be read or a layer has none.
bool CollectSources(const std::vector<Layer>& layers, Sources* sources) {
    for (const Layer& layer : layers) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(layer.dir, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code kind_error;
            const fs::path path = Canonical(it->path());
            if (!it->is_regular_file(kind_error) || !IsSource(path) || sources->count(path) != 0)
                continue;
            std::optional<std::size_t> owner = LayerOf(layers, path);
            if (!owner) continue;  // a link to a file outside every layer
            Source source;
            source.layer = *owner;
            if (!ReadIncludes(path, &source.includes)) {
                std::fprintf(stderr, "include_check: cannot read %s\n", path.c_str());
                return false;
            }
            sources->emplace(path, std::move(source));
        }
        if (error) {
            std::fprintf(stderr, "include_check: cannot list %s\n", layer.dir.c_str());
            return false;
        }
    }
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto in_layer = [i](const Sources::value_type& s) { return s.second.layer == i; };
        if (std::none_of(sources->begin(), sources->end(), in_layer)) {
            std::fprintf(stderr, "include_check: layer %s has no source\n",
                         layers[i].name.c_str());
            return false;
        }
    }
    return true;
}

// The file name names relative to dir, when there is one.
std::optional<fs::path> FileIn(const fs::path& dir, const std::string& name) {
    std::error_code error;
    const fs::path path = dir / name;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return Canonical(path);
}

std::optional<fs::path> FileOnPath(const std::vector<fs::path>& dirs, const std::string& name) {
    for (const fs::path& dir : dirs)
        if (std::optional<fs::path> file = FileIn(dir, name)) return file;
    return std::nullopt;
}

// Where the compiler finds include, written in the source at path.
std::optional<fs::path> Resolve(const fs::path& path, const Include& include,
                                const Layer& layer) {
    if (include.quoted)
        if (std::optional<fs::path> file = FileIn(path.parent_path(), include.name)) return file;
    return FileOnPath(layer.include_path, include.name);
}

// The deepest folder holding every layer's folder, and not one itself, to
// which paths are shown.
fs::path CommonRoot(const std::vector<Layer>& layers) {
    fs::path root = layers.front().dir;
    for (const Layer& layer : layers) {
        const fs::path& dir = layer.dir;
        fs::path common;
        for (auto a = root.begin(), b = dir.begin(); a != root.end() && b != dir.end() && *a == *b;
             ++a, ++b)
            common /= *a;
        root = common;
    }
    for (const Layer& layer : layers)
        if (layer.dir == root) return root.parent_path();
    return root;
}

class Report {
public:
    explicit Report(fs::path root) : root_(std::move(root)) {}

    std::string Shown(const fs::path& path) const {
        return path.lexically_relative(root_).generic_string();
    }
    void Fault(const std::string& line) {
        std::printf("%s\n", line.c_str());
        ++faults_;
    }
    int faults() const { return faults_; }

private:
    fs::path root_;
    int faults_ = 0;
};

std::string Written(const Include& include) {
    return include.quoted ? '"' + include.name + '"' : '<' + include.name + '>';
}

// For a quoted include found nowhere: the first later layer's folder that
// holds the name, as a hint at what was meant.
std::string LaterHolder(const Options& options, std::size_t layer, const Include& include,
                        const Report& report) {
    for (std::size_t later = layer + 1; later < options.layers.size(); ++later)
        if (std::optional<fs::path> file = FileIn(options.layers[later].dir, include.name))
            return ", only " + report.Shown(*file) + " of the later layer " +
                   options.layers[later].name;
    return "";
}

using Graph = std::vector<std::vector<std::size_t>>;  // includes, by source number

// Reports the includes that reach a later layer or nothing, and gives the
// includes between sources as a graph numbered as sources are ordered.
Graph CheckIncludes(const Options& options, const Sources& sources, Report* report) {
    std::map<fs::path, std::size_t> number;
    for (const auto& entry : sources) number.emplace(entry.first, number.size());
    Graph graph(sources.size());
    for (const auto& [path, source] : sources) {
        const Layer& layer = options.layers[source.layer];
        std::vector<std::size_t>& edges = graph[number.at(path)];
        for (const Include& include : source.includes) {
            const std::string where = report->Shown(path) + ":" + std::to_string(include.line) +
                                      ": " + Written(include);
            std::optional<fs::path> file = Resolve(path, include, layer);
            if (!file) {
                if (include.quoted && !FileOnPath(options.system_dirs, include.name))
                    report->Fault(where + " resolves to no file on the path of layer " +
                                  layer.name +
                                  LaterHolder(options, source.layer, include, *report));
                continue;
            }
            std::optional<std::size_t> owner = LayerOf(options.layers, *file);
            if (owner && *owner > source.layer)
                report->Fault(where + " is " + report->Shown(*file) + ", of the later layer " +
                              options.layers[*owner].name + " (the includer is in " + layer.name +
                              ")");
            auto target = number.find(*file);
            if (target != number.end() &&
                std::find(edges.begin(), edges.end(), target->second) == edges.end())
                edges.push_back(target->second);
        }
    }
    return graph;
}

// The shortest circle from start back to it, without the closing start;
// empty when there is none.
std::vector<std::size_t> ShortestCircle(const Graph& graph, std::size_t start) {
    const std::size_t none = graph.size();
    std::vector<std::size_t> parent(graph.size(), none);
    std::deque<std::size_t> queue{start};
    while (!queue.empty()) {
        const std::size_t at = queue.front();
        queue.pop_front();
        for (std::size_t next : graph[at]) {
            if (next == start) {
                std::vector<std::size_t> circle{at};
                while (circle.back() != start) circle.push_back(parent[circle.back()]);
                std::reverse(circle.begin(), circle.end());
                return circle;
            }
            if (parent[next] != none) continue;
            parent[next] = at;
            queue.push_back(next);
        }
    }
    return {};
}

// Reports, for every source on a circle, the shortest circle through it;
// each circle once, from its first source in order.
void CheckCircles(const Sources& sources, const Graph& graph, Report* report) {
    std::vector<fs::path> paths;
    for (const auto& entry : sources) paths.push_back(entry.first);
    std::set<std::vector<std::size_t>> circles;
    for (std::size_t start = 0; start < graph.size(); ++start) {
        std::vector<std::size_t> circle = ShortestCircle(graph, start);
        if (circle.empty()) continue;
        std::rotate(circle.begin(), std::min_element(circle.begin(), circle.end()), circle.end());
        circles.insert(circle);
    }
    for (const std::vector<std::size_t>& circle : circles) {
        std::string chain;
        for (std::size_t at : circle) chain += report->Shown(paths[at]) + " -> ";
        report->Fault("circle of includes: " + chain + report->Shown(paths[circle.front()]));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: include_check [--system DIR...] --layer NAME=DIR [DIR...] ...\n");
        return 2;
    }
    Sources sources;
    if (!CollectSources(options.layers, &sources)) return 2;
    Report report(CommonRoot(options.layers));
    const Graph graph = CheckIncludes(options, sources, &report);
    CheckCircles(sources, graph, &report);
    return report.faults() == 0 ? 0 : 1;
}
