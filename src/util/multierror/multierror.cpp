/*
 * Builds and formats multi-errors. Members flattens an error into a list, and Append gathers err's
 * members followed by those of each appended error, skipping nil ones, into a new MultiError.
 * WithFormat copies a multi-error's members under a new format.
 */
#include "util/multierror/multierror.h"

#include "base/format.h"

namespace kavet::multierror {

std::string ListFormat(const std::vector<Error>& errors) {
  // The singular wording needs its own case. Two errors give "2 errors occurred:\n\t* a\n\t*
  // b\n\n", and none gives "0 errors occurred:\n\t\n\n".
  if (errors.size() == 1) return Sprintf("1 error occurred:\n\t* %s\n\n", errors[0].Message());
  std::string points;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) points += "\n\t";
    points += "* ";
    points += errors[i].Message();
  }
  return Sprintf("%d errors occurred:\n\t%s\n\n", errors.size(), points);
}

std::vector<Error> Members(const Error& err) {
  if (!err) return {};
  if (auto* m = dynamic_cast<const MultiError*>(err.Node())) return m->Errors();
  return {err};
}

Error Append(const Error& err, const std::vector<Error>& errs) {
  FormatFunc format = nullptr;
  // format stays null when err is not a multi-error, and the MultiError constructor then falls
  // back to ListFormat.
  if (auto* m = dynamic_cast<const MultiError*>(err.Node())) format = m->Format();
  std::vector<Error> all = Members(err);
  for (const Error& e : errs) {
    for (Error& member : Members(e)) {
      // Nil members inside an appended multi-error are dropped too, not only nil appended errors.
      if (member) all.push_back(std::move(member));
    }
  }
  return MakeError<MultiError>(std::move(all), format);
}

Error WithFormat(const Error& err, FormatFunc format) {
  auto* m = dynamic_cast<const MultiError*>(err.Node());
  if (!m) return err;
  return MakeError<MultiError>(m->Errors(), format);
}

}  // namespace kavet::multierror
