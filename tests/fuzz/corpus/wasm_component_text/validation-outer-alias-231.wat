(component $C (type $T (record (field "x" u32)))
    (component (alias outer 1 9 (type $a)))
  )
