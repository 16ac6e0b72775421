;; A plugin that resolves one address as a small real one would: it walks the address a few
;; hundred times (the work a page parser does) and answers with one item.
(module
  (memory (export "memory") 2)
  (data (i32.const 0) "[{\22url\22:\22https://cdn.example.com/file.bin\22,\22filename\22:\22file.bin\22}]")
  (global $answer_length i32 (i32.const 66))
  (func (export "alloc") (param i32) (result i32) (i32.const 0x10000))
  (func (export "resolve") (param $p i32) (param $n i32) (result i64)
    (local $round i32) (local $i i32) (local $hash i32)
    (loop $rounds
      (local.set $i (i32.const 0))
      (loop $bytes
        (local.set $hash (i32.add (i32.mul (local.get $hash) (i32.const 31))
                                  (i32.load8_u (i32.add (local.get $p) (local.get $i)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $bytes (i32.lt_u (local.get $i) (local.get $n))))
      (local.set $round (i32.add (local.get $round) (i32.const 1)))
      (br_if $rounds (i32.lt_u (local.get $round) (i32.const 300))))
    (i32.store (i32.const 0x8000) (local.get $hash))
    (i64.extend_i32_u (global.get $answer_length))))
