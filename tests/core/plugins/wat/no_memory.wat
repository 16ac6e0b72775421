;; Keeps its memory to itself: "manifest" returns, "logs" calls log first.
(module
  (import "orvane" "log" (func $log (param i32 i32)))
  (memory 1)
  (func (export "manifest") (result i64) (i64.const 0))
  (func (export "logs") (result i64)
    (call $log (i32.const 0) (i32.const 4))
    (i64.const 0)))
