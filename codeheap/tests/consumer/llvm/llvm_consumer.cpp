// SPDX-License-Identifier: MIT
// A program that runs MCJIT on an installed codeheap: one function, compiled and called.
#include <codeheap/llvm.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/ExecutionEngine/MCJIT.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/TargetSelect.h>

#include <cstdio>

// Builds a module from textual IR, gives it to an MCJIT engine whose sections come from codeheap's
// memory manager, and prints the 42 that the compiled function returns.
int main() {
  llvm::InitializeNativeTarget();
  llvm::InitializeNativeTargetAsmPrinter();
  llvm::LLVMContext context;
  llvm::SMDiagnostic error;
  auto module =
      llvm::parseAssemblyString("define i32 @answer() {\n  ret i32 42\n}\n", error, context);
  // The engine takes over the module; context is declared earlier, so it is destroyed after both.
  std::unique_ptr<llvm::ExecutionEngine> engine(
      llvm::EngineBuilder(std::move(module))
          .setMCJITMemoryManager(std::make_unique<codeheap::LlvmMemoryManager>())
          .create());
  if (!engine)
    return 1;
  auto answer = reinterpret_cast<int (*)()>(engine->getFunctionAddress("answer"));
  std::printf("%d\n", answer());
}
