#pragma once
// The JSON layer, for callers that read and write: the tree (value.hpp), the reader of the syntax with
// its exact messages and positions (reader.hpp), typed reading of scalars, records and maps from a tree
// or in one pass (records.hpp), and the writer (writer.hpp).

#include "platform/json/reader.hpp"
#include "platform/json/records.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
