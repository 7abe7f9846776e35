(component $C (type $R (resource (rep i32)))
    (component (component (alias outer 2 0 (type $a))))
  )
