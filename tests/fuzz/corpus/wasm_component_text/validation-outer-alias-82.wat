(component $C (type $R (resource (rep i32)))
    (type $U (component (export "a" (type (eq $R)))))
    (component (alias outer $C $U (type $a)))
  )
