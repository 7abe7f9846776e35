(component $C (component (alias outer 1 0 (type $a)))
    (type $T (record (field "x" u32)))
  )
