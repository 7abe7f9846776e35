(component $C (alias outer 0 0 (type $a))
    (type $T (record (field "x" u32)))
  )
