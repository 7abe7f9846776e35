(component (core module $M
      (memory (export "mem") 1)
      (func (export "f") (param i32))
    )
    (core instance $i (instantiate $M))
    (func $f
      (param "p1" u32) (param "p2" u32) (param "p3" u32) (param "p4" u32) (param "p5" u32)
      (param "p6" u32) (param "p7" u32) (param "p8" u32) (param "p9" u32) (param "p10" u32)
      (param "p11" u32) (param "p12" u32) (param "p13" u32) (param "p14" u32) (param "p15" u32)
      (param "p16" u32) (param "p17" u32) (param "p18" u32) (param "p19" u32) (param "p20" u32)
      (canon lift (core func $i "f") (memory (core memory $i "mem"))))
  )
