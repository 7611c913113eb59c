// Reading the server's XML file list in one pass.
#pragma once

#include <string>
#include <vector>

#include "AUpdateBase.h"

namespace ZANVO {

// Reads either form of the file list as a stream of events, without building a tree, so time
// and memory grow with the list's size alone. A document type declaration (and with it any
// entity of the document's own) and nesting deeper than a list goes are refused.
class FileListReader {
public:
    // A list nests four levels deep; a document nested past this bound is refused.
    static const int kMaxDepth = 64;

    // Entries of the second form whose "os" is set and not opSys, or whose name is in
    // skipList, are left out.
    FileListReader(const std::string& opSys, const std::vector<std::string>& skipList);

    // Appends the list's entries in document order. Throws on a document that is not
    // well-formed, has a document type declaration or nests too deep; nothing is appended then.
    void read(const std::string& raw, AUpdateBase::TTupleList& entries) const;

private:
    std::string _opSys;
    std::vector<std::string> _skipList;
};

}  // namespace ZANVO
