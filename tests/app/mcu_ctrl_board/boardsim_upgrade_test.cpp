// A whole MCU firmware upgrade against the board simulator: the update command goes to the board,
// the board announces it, the firmware goes to its boot loader by YMODEM, and the link comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/upgrades.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "tests/app/mcu_ctrl_board/board_peer.h"

using namespace mcu_ctrl_board;
using namespace std::chrono_literals;

TEST(BoardSimulator, WholeMCUUpgrade) {
  testsupport::Stubs::Get();
  testsupport::AppTree tree;
  const std::string store = tree.base() + "/board-store";
  const std::string link = tree.base() + "/mcu-tty";
  testsupport::Process board({.argv = {"/usr/bin/python3", testsupport::SourcePath("tools/boardsim/zelvo-boardsim"),
                                       "--link", link, "--store", store, "--data-interval", "0",
                                       "--getinfo-interval", "0", "--control", tree.base() + "/ctl",
                                       // a board that asks for the firmware and restarts sooner than a real one
                                       "--boot-pace", "0.2", "--restart-pause", "0"},
                              .stdoutPath = tree.base() + "/board.log"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::Exists(link); }));
  boardpeer::Module module(boardpeer::Options(tree, link), "0.0.0.1");
  ASSERT_TRUE(module->ModuleInit());

  std::string firmware(40000, '\0');
  std::mt19937 rng(7);
  for (auto& c : firmware) c = static_cast<char>(rng());
  const std::string path = tree.dirs().var + "/MCUUpgrade.rbl";
  testsupport::WriteFile(path, firmware);

  ASSERT_FALSE(module->Queues().WriteDataToUart(R"({"cmd":"update"})"));
  core::Error result = core::Error::New("no result");
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 120s);
  result = module->Upgrades().WaitMCUUpgradeResult(ctx);
  EXPECT_FALSE(result) << result.Message() << "\n" << testsupport::ReadFile(tree.base() + "/board.log");
  EXPECT_EQ(testsupport::SizeAndDigest(testsupport::ReadFile(store + "/mcu_firmware.bin")),
            testsupport::SizeAndDigest(firmware));
  EXPECT_FALSE(testsupport::Exists(path));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !module->WorkStates().Has(WorkStateUpgrading); }));

  EXPECT_FALSE(module->Queues().DataToMqttCh().TryReceive());  // the announcement is not forwarded

  // The link is back: the board's next message reaches the module.
  std::ofstream(tree.base() + "/ctl") << "warn back again\n";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return module->Queues().DataToMqttCh().Size() == 1; }));
  EXPECT_EQ(module->Queues().DataToMqttCh().TryReceive()->text, R"({"cmd":"warn","ext":{"msg":"back again"}})");
  module->ModuleExit();
  board.Signal(SIGTERM);
}
