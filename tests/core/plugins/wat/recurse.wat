;; Burns its fuel through calls alone, without a loop.
(module
  (memory (export "memory") 1)
  (func $down (param i32)
    (if (i32.gt_u (local.get 0) (i32.const 0))
      (then
        (call $down (i32.sub (local.get 0) (i32.const 1)))
        (call $down (i32.sub (local.get 0) (i32.const 1))))))
  (func (export "manifest") (result i64)
    (call $down (i32.const 40))
    (i64.const 0)))
