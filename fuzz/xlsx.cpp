// A workbook: every sheet read to its end by the XLSX reader, then the RVTools import.
#include <string>
#include <string_view>

#include "base/context.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/rvtools/rvtools.h"
#include "fuzz/fuzz_target.h"
#include "util/xlsx/xlsx.h"

using namespace kavet;

// The tables are built once per process, before any input reaches the extractor.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    featureextractors::rvtools::InitTables();
    return true;
  }();
  (void)init;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto wb = xlsx::Workbook::Open(bytes)) {
    for (const std::string& name : (*wb)->SheetNames()) {
      auto rows = (*wb)->SheetRows(name);
      if (!rows) continue;
      while (true) {
        auto more = (*rows)->Next();
        if (!more || !*more) break;
        // Each row the reader yields must stay within xlsx::kMaxColumns cells; a longer row aborts
        // the run.
        FUZZ_CHECK((*rows)->Cells().size() <= static_cast<size_t>(xlsx::kMaxColumns), "%zu cells",
                   (*rows)->Cells().size());
      }
    }
  }
  // The same bytes also go to the RVTools extractor as a raw data item, whether or not the reader
  // could open them; its result is dropped.
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kRVTools, Bytes(data, data + size));
  featureextractors::ExtractionResult result(rdi);
  (void)featureextractors::rvtools::extractor(Context(), *rdi, result);
  return 0;
}
