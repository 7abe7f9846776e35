(component $C (type $T (record (field "x" u32)))
    (component (alias outer 5 0 (type $a)))
  )
