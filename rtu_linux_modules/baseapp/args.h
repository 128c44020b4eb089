// Command-line options in the Go flag style: -name value, -name=value, --name, -h/-help.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace baseapp {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text option; its value is written to *target when given.
  void String(const std::string& name, std::string* target, const std::string& defaultValue, const std::string& usage);
  // A switch: "-name" or "-name=true" sets *target, "-name=false" clears it.
  void Bool(const std::string& name, bool* target, const std::string& usage);
  // Text printed after the options in Usage().
  void SetUsageFooter(std::string text) { footer_ = std::move(text); }

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program path). Parsing stops at the first argument that is not an
  // option or at "--"; the rest are left in Args(). On Help and Error the usage text has been written
  // to err (after "flag provided but not defined: -x" and the like on Error).
  Outcome Parse(const std::vector<std::string>& args, std::string& err);

  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;

 private:
  struct Flag {
    std::string* target = nullptr;
    bool* boolTarget = nullptr;
    std::string defaultValue;
    std::string usage;
  };
  std::string program_;
  std::string footer_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace baseapp
