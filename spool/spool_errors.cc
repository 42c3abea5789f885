/*
 * Lets SpoolFault values travel as std::error_code, in the same exceptions as system errors.
 * make_error_code pairs the enumerator's number with one shared category, and that category turns
 * the number back into text when message() or what() is built.
 */
#include "spool/spool_errors.h"

namespace spoolpacer {

namespace {

class SpoolFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "spoolpacer"; }
  std::string message(int value) const override {
    switch (static_cast<SpoolFault>(value)) {
      case SpoolFault::notRegularFile:
        return "Not a regular file";
      case SpoolFault::shrank:
        return "File shrank while being read";
      case SpoolFault::linkOwnerDiffers:
        return "Symbolic link and its target have different owners";
      case SpoolFault::replaced:
        return "File was replaced while being opened";
      case SpoolFault::ownersDiffer:
        return "The two files of a message have different owners";
      case SpoolFault::changed:
        return "File changed while being moved";
      case SpoolFault::nameDiffersInCase:
        return "The output holds a file whose name differs only in case";
      case SpoolFault::nameIsAnothersShortName:
        return "The output holds another file whose short name this is";
      case SpoolFault::notItsBody:
        return "The body under its name is no longer the one taken with it";
      case SpoolFault::earlierInOutput:
        return "The output still holds an earlier file of that name, which its consumer has not "
               "taken yet";
      case SpoolFault::notItsHeader:
        return "The header under its name is no longer the one taken with it";
      case SpoolFault::heldByAnotherProgram:
        return "Held by a program that is not a spoolpacer";
      case SpoolFault::unvouchedLinks:
        return "Its other names may have been made by someone who may not read it";
    }
    // Reached by a number that matches no enumerator, such as 0, since an error_code can pair any
    // int with this category.
    return "Unknown fault";
  }
};

}  // namespace

std::error_code make_error_code(SpoolFault fault) {
  // Categories compare by address and an error_code keeps only a pointer, so a test such as
  // error.code() == SpoolFault::heldByAnotherProgram needs this single, lasting object.
  static const SpoolFaultCategory category;
  // notRegularFile gives 1; a fault numbered 0 would test as no error.
  return {static_cast<int>(fault), category};
}

}  // namespace spoolpacer
